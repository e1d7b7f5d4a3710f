/*
 * Signs files on Linux, and checks those signatures, using a detached CMS block appended to the
 * file's bytes and followed by a 16-byte trailer that holds the block's length and a magic.
 * SplitSigned finds the block through the trailer. VerifiedSigner parses and verifies the block
 * with OpenSSL at one of three levels of strictness and returns the signer's subject through
 * NameText. The public entry points only choose that level and where the bytes come from. SignFile
 * builds the same layout, stripping any old block first, and each entry point clears OpenSSL's
 * per-thread error queue on its way out.
 */
#include "selfupdate/code_signature.h"
#include "selfupdate/signature_block.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/text.h"
#include "selfupdate/executable_file.h"
#include "selfupdate/held_file.h"

namespace Tav::Launcher {
namespace {

constexpr size_t kTrailerSize = 16;  // the block's length (8 bytes) and the magic (8 bytes)

// One deleter covers every OpenSSL type owned here, each overload calling that type's own free
// function; the stack overload also frees the certificates it holds.
struct Deleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(STACK_OF(X509) * certificates) const { sk_X509_pop_free(certificates, X509_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// OpenSSL keeps its errors in a per-thread queue; leave it empty whatever happened.
struct ErrorQueueGuard {
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

// Both are views into the caller's buffer, valid only while those bytes live.
struct SignedParts {
    std::string_view content;
    std::string_view block;
};

// The layout is content, block, an 8-byte little-endian length, then the magic. Example: a
// 100-byte file whose length reads 60 gives available = 84, then a 24-byte content followed by the
// 60-byte block. A zero length, or one larger than what precedes the trailer, is refused before
// the subtraction, so the subtraction cannot wrap.
std::optional<SignedParts> SplitSigned(std::string_view bytes) {
    if (bytes.size() < kTrailerSize || bytes.substr(bytes.size() - kSignatureMagic.size()) != kSignatureMagic) {
        return std::nullopt;
    }
    uint64_t length = 0;
    for (size_t i = 0; i < 8; ++i) {
        length |= uint64_t{static_cast<unsigned char>(bytes[bytes.size() - kTrailerSize + i])} << (8 * i);
    }
    const size_t available = bytes.size() - kTrailerSize;
    if (length == 0 || length > available) return std::nullopt;
    const size_t contentSize = available - static_cast<size_t>(length);
    return SignedParts{bytes.substr(0, contentSize), bytes.substr(contentSize, static_cast<size_t>(length))};
}

// Known attribute types map to their short keys, and state or province is written S. Any other
// type is written as its dotted numeric identifier. An identifier that does not fit the buffer
// gives an empty key, which makes NameText fail.
std::string KeyOf(const ASN1_OBJECT* type) {
    switch (OBJ_obj2nid(type)) {
        case NID_commonName: return "CN";
        case NID_organizationName: return "O";
        case NID_organizationalUnitName: return "OU";
        case NID_localityName: return "L";
        case NID_stateOrProvinceName: return "S";
        case NID_countryName: return "C";
        case NID_pkcs9_emailAddress: return "E";
        case NID_streetAddress: return "STREET";
        case NID_domainComponent: return "DC";
        case NID_serialNumber: return "SERIALNUMBER";
        default: break;
    }
    char dotted[128];
    const int length = OBJ_obj2txt(dotted, sizeof dotted, type, 1);
    return length > 0 && static_cast<size_t>(length) < sizeof dotted ? std::string(dotted, static_cast<size_t>(length))
                                                                     : std::string();
}

// A value is quoted when it is empty, starts or ends with a space, or holds one of the special
// characters, and each inner quote is doubled: Say "hi" becomes "Say ""hi""". Any other value is
// returned as it is.
std::string QuoteValue(const std::string& value) {
    const bool quote = value.empty() || value.front() == ' ' || value.back() == ' ' ||
                       value.find_first_of(",+=\"<>#;\r\n") != std::string::npos;
    if (!quote) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Entries that share a set number form one multi-valued part, joined by " + ". The parts are then
// written last to first, so a name stored as C, O, CN reads "CN=..., O=..., C=SE". An entry with
// no key or no UTF-8 form, or a name with no entries, gives nothing.
std::optional<std::string> NameText(const X509_NAME* name) {
    std::vector<std::vector<std::string>> rdns;
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (rdns.empty() || set != lastSet) rdns.emplace_back();
        lastSet = set;
        const std::string key = KeyOf(X509_NAME_ENTRY_get_object(entry));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (key.empty() || length < 0) return std::nullopt;
        const std::string value(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
        rdns.back().push_back(key + "=" + QuoteValue(value));
    }
    std::string text;
    for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
        if (!text.empty()) text += ", ";
        for (size_t i = 0; i < rdn->size(); ++i) text += (i == 0 ? "" : " + ") + (*rdn)[i];
    }
    if (text.empty()) return std::nullopt;
    return text;
}

// Every signer in the block must name SHA-256 as its digest. A block with no signer at all is
// refused up front, so an empty loop cannot count as success.
bool UsesSha256Only(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) < 1) return false;
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        X509_ALGOR* digest = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, nullptr, &digest, nullptr);
        const ASN1_OBJECT* algorithm = nullptr;
        if (digest == nullptr) return false;
        X509_ALGOR_get0(&algorithm, nullptr, nullptr, digest);
        if (OBJ_obj2nid(algorithm) != NID_sha256) return false;
    }
    return true;
}

// How much of a signature is judged.
enum class Judged {
    everything,        // the signature, the chain to a trusted root, the validity periods, the usage
    anyTime,           // all but the validity periods
    signatureOnly,     // the signature over the content by the certificate the block carries
};

// The trust store: the system's, or where SSL_CERT_FILE or SSL_CERT_DIR is set, what they name
// instead (as for the HTTP client and OpenSSL's own tools: they replace it, they do not add to it).
Owned<X509_STORE> TrustStore() {
    Owned<X509_STORE> store(X509_STORE_new());
    if (!store) return store;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* folder = std::getenv(X509_get_default_cert_dir_env());
    const bool hasFile = file != nullptr && *file != '\0';
    const bool hasFolder = folder != nullptr && *folder != '\0';
    if (!hasFile && !hasFolder) {
        file = X509_get_default_cert_file();
        folder = X509_get_default_cert_dir();
    }
    // A location that cannot be read trusts nothing, as with OpenSSL's default paths.
    if (hasFile || !hasFolder) (void)X509_STORE_load_file(store.get(), file);
    if (hasFolder || !hasFile) (void)X509_STORE_load_path(store.get(), folder);
    return store;
}

std::optional<std::string> VerifiedSigner(std::string_view bytes, Judged judged) {
    const auto parts = SplitSigned(bytes);
    // The content length must fit the int that BIO_new_mem_buf takes, and the block length the
    // long that d2i takes.
    if (!parts || parts->content.size() > INT_MAX || parts->block.size() > LONG_MAX) return std::nullopt;
    const auto* der = reinterpret_cast<const unsigned char*>(parts->block.data());
    const auto* const end = der + parts->block.size();
    // d2i advances `der` past what it parsed, which is what the comparison with `end` relies on.
    Owned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(parts->block.size())));
    if (!cms || der != end) return std::nullopt;  // the block is exactly one DER structure
    // Only signed data whose content is detached (the bytes before the block) and whose digests
    // are all SHA-256 is judged.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1 ||
        !UsesSha256Only(cms.get())) {
        return std::nullopt;
    }

    // signatureOnly uses an empty store. Together with CMS_NO_SIGNER_CERT_VERIFY below, no chain
    // is built, so the signer certificate carried in the block is enough.
    Owned<X509_STORE> store = judged == Judged::signatureOnly ? Owned<X509_STORE>(X509_STORE_new()) : TrustStore();
    // Purpose "any": CMS_verify would otherwise check the leaf for e-mail protection; the
    // code-signing rule is applied below. Chains and their CA flags are still checked.
    if (!store || X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) return std::nullopt;
    // anyTime drops only the date checks; the chain, the purpose and the usage are judged as for
    // everything.
    if (judged == Judged::anyTime && X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME) != 1) {
        return std::nullopt;
    }
    // The content goes in through a buffering filter: OpenSSL 3.0's CMS_verify copies a plain
    // memory BIO and leaks that copy when the block names a digest it cannot set up.
    Owned<BIO> memory(BIO_new_mem_buf(parts->content.data(), static_cast<int>(parts->content.size())));
    Owned<BIO> content(BIO_new(BIO_f_buffer()));
    if (!memory || !content) return std::nullopt;
    // `content` now chains the buffering filter in front of the memory BIO. BIO_pop after
    // CMS_verify detaches it again, so each Owned frees only its own BIO.
    BIO_push(content.get(), memory.get());
    const unsigned flags = CMS_BINARY | (judged == Judged::signatureOnly ? CMS_NO_SIGNER_CERT_VERIFY : 0u);
    // No extra certificates are passed, so the chain is built from those the block carries
    // together with the store.
    const int verified = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, flags);
    BIO_pop(content.get());
    if (verified != 1) return std::nullopt;
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    // The first signer is taken as the leaf whose subject names the signer. `leaf` stays usable
    // only while `cms` lives.
    X509* leaf = signers != nullptr && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);  // the certificates belong to `cms`
    if (leaf == nullptr) return std::nullopt;
    // No extended key usage means any use (X.509); when present it must name code signing.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
        return std::nullopt;
    }
    return NameText(X509_get_subject_name(leaf));
}

std::optional<std::string> SignerOfFile(const std::filesystem::path& path, Judged judged) {
    // The guard is declared before the try, so the queue is cleared both on return and after a
    // caught exception.
    const ErrorQueueGuard clearErrors;
    try {
        // Any exception from reading the file becomes nothing, so callers of SignerOf and
        // RunningSignerOf see no throw.
        return VerifiedSigner(ReadExecutableFile(path, kMaxExecutableSize), judged);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Owned<BIO> OpenPem(const std::filesystem::path& path, const char* what) {
    // Read through our own reader so that a FIFO or a device is refused.
    const std::string text = ReadExecutableFile(path, 1 << 20);
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // A short write throws with the path rather than leaving a partial PEM to parse.
    if (!bio || BIO_write(bio.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
        throw std::runtime_error(std::string("cannot read the ") + what + " " + PathForMessage(path));
    }
    return bio;
}

}  // namespace

std::optional<std::string> SignerOf(const std::filesystem::path& path) {
    return SignerOfFile(path, Judged::everything);
}

std::optional<std::string> RunningSignerOf(const std::filesystem::path& path) {
    return SignerOfFile(path, Judged::anyTime);
}

std::optional<std::string> SignerOfHeld(const HeldFile& file) {
    const ErrorQueueGuard clearErrors;
    try {
        return VerifiedSigner(file.ReadAll(kMaxExecutableSize), Judged::everything);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool IsValidSignature(std::string_view bytes) {
    const ErrorQueueGuard clearErrors;
    // Only the signature over the content is judged, with no trust store, chain or dates; the
    // extended key usage rule in VerifiedSigner still applies.
    return VerifiedSigner(bytes, Judged::signatureOnly).has_value();
}

std::optional<std::string> CertificateSubjectText(std::string_view pemCertificate) {
    const ErrorQueueGuard clearErrors;
    if (pemCertificate.size() > INT_MAX) return std::nullopt;
    Owned<BIO> bio(BIO_new_mem_buf(pemCertificate.data(), static_cast<int>(pemCertificate.size())));
    // Only the first PEM certificate in the text is read.
    Owned<X509> certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) return std::nullopt;
    return NameText(X509_get_subject_name(certificate.get()));
}

std::string_view UnsignedContent(std::string_view bytes) {
    const auto parts = SplitSigned(bytes);
    // Without a valid trailer, the whole input is treated as content, so unsigned bytes come back
    // unchanged.
    return parts ? parts->content : bytes;
}

bool HasSignatureBlock(std::string_view bytes) { return SplitSigned(bytes).has_value(); }

void SignFile(const std::filesystem::path& path, const std::filesystem::path& certificate,
              const std::filesystem::path& key, const std::optional<std::filesystem::path>& chain) {
    const ErrorQueueGuard clearErrors;
    // The BIO returned by OpenPem lives until the end of this statement, which is long enough for
    // the parse.
    Owned<X509> leaf(PEM_read_bio_X509(OpenPem(certificate, "certificate").get(), nullptr, nullptr, nullptr));
    if (!leaf) throw std::runtime_error("no PEM certificate in " + PathForMessage(certificate));
    Owned<EVP_PKEY> privateKey(PEM_read_bio_PrivateKey(OpenPem(key, "key").get(), nullptr, nullptr, nullptr));
    if (!privateKey) throw std::runtime_error("no PEM private key in " + PathForMessage(key));
    // The key is matched before the file is read or written, so a wrong key throws and leaves the
    // file as it was.
    if (X509_check_private_key(leaf.get(), privateKey.get()) != 1) {
        throw std::runtime_error("the key " + PathForMessage(key) + " does not belong to the certificate " +
                                 PathForMessage(certificate));
    }
    Owned<STACK_OF(X509)> extra(sk_X509_new_null());
    if (chain) {
        const Owned<BIO> bio = OpenPem(*chain, "chain");
        while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(extra.get(), next);
        if (sk_X509_num(extra.get()) == 0) throw std::runtime_error("no PEM certificate in " + PathForMessage(*chain));
    }

    const std::string bytes = ReadExecutableFile(path, kMaxExecutableSize);
    // Any existing block is stripped, so signing a signed file replaces its block instead of
    // signing over the old one.
    const std::string_view content = UnsignedContent(bytes);
    if (content.size() > INT_MAX) throw std::runtime_error(PathForMessage(path) + " is too large to sign");
    Owned<BIO> input(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // As `openssl cms -sign -binary -md sha256`: detached, binary, the leaf and the chain carried.
    constexpr unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL;
    // CMS_PARTIAL leaves the structure open so that the signer can be added next, with the chain
    // certificates carried in it. CMS_final then computes the signature over `input`.
    Owned<CMS_ContentInfo> cms(CMS_sign(nullptr, nullptr, extra.get(), nullptr, flags));
    if (!cms || !input || CMS_add1_signer(cms.get(), leaf.get(), privateKey.get(), EVP_sha256(), flags) == nullptr ||
        CMS_final(cms.get(), input.get(), nullptr, flags) != 1) {
        throw std::runtime_error("cannot sign " + PathForMessage(path));
    }
    unsigned char* der = nullptr;
    // i2d allocates `der` itself; it is freed once copied.
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0) throw std::runtime_error("cannot sign " + PathForMessage(path));
    std::string signedBytes(content);
    signedBytes.append(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    // The length is written little-endian, lowest byte first, which is the order SplitSigned reads
    // it back in.
    for (size_t i = 0; i < 8; ++i) {
        signedBytes += static_cast<char>((static_cast<uint64_t>(length) >> (8 * i)) & 0xFF);
    }
    signedBytes += kSignatureMagic;
    // The whole new file is built in memory before this single write.
    ReplaceExecutableFile(path, signedBytes);
}

}  // namespace Tav::Launcher

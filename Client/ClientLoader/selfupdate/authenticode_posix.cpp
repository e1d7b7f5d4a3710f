// CheckAuthenticode with OpenSSL, after Microsoft's "Windows Authenticode Portable Executable
// Signature Format".
#include "selfupdate/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include "selfupdate/pe_image.h"
#include "selfupdate/signature_block.h"

namespace Tav::Launcher {
namespace {

struct Deleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(PKCS7* p7) const { PKCS7_free(p7); }
    void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); }
    void operator()(X509_SIG* sig) const { X509_SIG_free(sig); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// OpenSSL keeps its errors in a per-thread queue; leave it empty whatever happened.
struct ErrorQueueGuard {
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

// WIN_CERTIFICATE: dwLength (the entry's size, header included), wRevision, wCertificateType.
constexpr uint16_t kRevision2 = 0x0200;      // WIN_CERT_REVISION_2_0
constexpr uint16_t kPkcsSignedData = 0x0002;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
constexpr size_t kCertificateHeader = 8;
constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";  // SPC_INDIRECT_DATA_OBJID
constexpr const char* kSpcPeImageData = "1.3.6.1.4.1.311.2.1.15";  // SPC_PE_IMAGE_DATA_OBJID

// The table's bounds are checked before any field of it is read.
uint32_t Little(std::string_view bytes, size_t offset, unsigned width) {
    return LittleEndianField<uint32_t>(bytes, offset, width).value_or(0);
}

bool IsObject(const ASN1_OBJECT* object, const char* dotted) {
    const Owned<ASN1_OBJECT> expected(OBJ_txt2obj(dotted, 1));
    return object != nullptr && expected && OBJ_cmp(object, expected.get()) == 0;
}

// The digests a signature may name: SHA-256 and stronger.
const EVP_MD* StrongDigest(const ASN1_OBJECT* algorithm) {
    switch (OBJ_obj2nid(algorithm)) {
        case NID_sha256: return EVP_sha256();
        case NID_sha384: return EVP_sha384();
        case NID_sha512: return EVP_sha512();
        default: return nullptr;
    }
}

// The content of a DER element with the tag `tag` at `*der` (at most `length` bytes), advancing
// `*der` past it; nothing for anything else, an indefinite length included.
std::optional<std::string_view> Element(const unsigned char** der, long length, int tag) {
    const unsigned char* start = *der;
    long contentLength = 0;
    int foundTag = 0;
    int foundClass = 0;
    const int result = ASN1_get_object(der, &contentLength, &foundTag, &foundClass, length);
    if ((result & 0x80) != 0 || result == 0x21 || foundTag != tag || foundClass != V_ASN1_UNIVERSAL ||
        contentLength > length - (*der - start)) {
        return std::nullopt;
    }
    const std::string_view content(reinterpret_cast<const char*>(*der), static_cast<size_t>(contentLength));
    *der += contentLength;
    return content;
}

struct IndirectData {
    // What the message digest covers: the SpcIndirectDataContent's content octets, without its
    // SEQUENCE tag and length.
    std::string_view signedBytes;
    const EVP_MD* imageDigest = nullptr;
    std::string imageDigestValue;
};

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue (SEQUENCE { type
// OBJECT IDENTIFIER, value ANY OPTIONAL }), messageDigest DigestInfo }.
std::optional<IndirectData> ReadIndirectData(const ASN1_STRING* sequence, AuthenticodeStatus& failure) {
    const unsigned char* der = ASN1_STRING_get0_data(sequence);
    const long length = ASN1_STRING_length(sequence);
    const auto content = Element(&der, length, V_ASN1_SEQUENCE);
    if (!content || der != ASN1_STRING_get0_data(sequence) + length) return std::nullopt;
    IndirectData data;
    data.signedBytes = *content;

    const auto* inside = reinterpret_cast<const unsigned char*>(content->data());
    const auto* const end = inside + content->size();
    const auto attribute = Element(&inside, end - inside, V_ASN1_SEQUENCE);
    if (!attribute) return std::nullopt;
    const auto* typeDer = reinterpret_cast<const unsigned char*>(attribute->data());
    const Owned<ASN1_OBJECT> type(d2i_ASN1_OBJECT(nullptr, &typeDer, static_cast<long>(attribute->size())));
    if (!type || !IsObject(type.get(), kSpcPeImageData)) return std::nullopt;
    const Owned<X509_SIG> digestInfo(d2i_X509_SIG(nullptr, &inside, end - inside));
    if (!digestInfo || inside != end) return std::nullopt;
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_get0(digestInfo.get(), &algorithm, &digest);
    const ASN1_OBJECT* algorithmObject = nullptr;
    X509_ALGOR_get0(&algorithmObject, nullptr, nullptr, algorithm);
    data.imageDigest = StrongDigest(algorithmObject);
    if (data.imageDigest == nullptr) {
        failure = AuthenticodeStatus::weakDigest;
        return std::nullopt;
    }
    data.imageDigestValue.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)),
                                 static_cast<size_t>(ASN1_STRING_length(digest)));
    return data;
}

// The Authenticode image digest: every byte before the certificate table, leaving out the
// CheckSum field and the certificate table's directory entry, which signing changes. (The
// specification hashes the headers and then the sections in file order; for a file whose
// sections follow each other and its headers, as linkers write them, that is the same bytes, and
// a gap between sections is covered here rather than left open to change.)
std::optional<std::string> ImageDigest(std::string_view bytes, const PeImage& image, const EVP_MD* md) {
    const uint64_t entry = *image.certificateEntryOffset;
    const Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return std::nullopt;
    const auto hash = [&](uint64_t from, uint64_t to) {
        return EVP_DigestUpdate(context.get(), bytes.data() + from, static_cast<size_t>(to - from)) == 1;
    };
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!hash(0, image.checksumOffset) || !hash(image.checksumOffset + 4, entry) ||
        !hash(entry + 8, image.certificateTableOffset) || EVP_DigestFinal_ex(context.get(), value, &size) != 1) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(value), size);
}

// The signer text of `certificate`, formed exactly as for a Linux signature block.
std::string SignerText(X509* certificate) {
    const Owned<BIO> pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_X509(pem.get(), certificate) != 1) return {};
    char* text = nullptr;
    const long length = BIO_get_mem_data(pem.get(), &text);
    return CertificateSubjectText(std::string_view(text, static_cast<size_t>(length))).value_or("");
}

AuthenticodeCheck Check(std::string_view bytes) {
    using Status = AuthenticodeStatus;
    const auto image = ParsePeImage(bytes);
    if (!image) return {Status::notPe, {}};
    const uint64_t tableOffset = image->certificateTableOffset;
    const uint64_t tableSize = image->certificateTableSize;
    if (!PeSectionsComplete(*image, bytes) || tableOffset + tableSize > bytes.size()) return {Status::cutShort, {}};
    if (!image->certificateEntryOffset || tableOffset == 0 || tableSize == 0) return {Status::notSigned, {}};
    // Bytes after the table would be covered by no digest: something was appended after signing.
    if (tableOffset + tableSize != bytes.size()) return {Status::doesNotMatch, {}};
    if (tableOffset < *image->certificateEntryOffset + 8 || tableSize < kCertificateHeader) {
        return {Status::unreadable, {}};
    }

    // The first entry of the table: the signature Windows judges.
    const uint32_t entryLength = Little(bytes, tableOffset, 4);
    if (entryLength < kCertificateHeader || entryLength > tableSize || entryLength - kCertificateHeader > LONG_MAX ||
        Little(bytes, tableOffset + 4, 2) != kRevision2 || Little(bytes, tableOffset + 6, 2) != kPkcsSignedData) {
        return {Status::unreadable, {}};
    }
    const std::string_view blob = bytes.substr(tableOffset + kCertificateHeader, entryLength - kCertificateHeader);
    const auto* der = reinterpret_cast<const unsigned char*>(blob.data());
    Owned<PKCS7> p7(d2i_PKCS7(nullptr, &der, static_cast<long>(blob.size())));
    // Signing tools pad the entry to 8 bytes with NULs after the DER structure.
    const std::string_view padding = blob.substr(static_cast<size_t>(der - reinterpret_cast<const unsigned char*>(blob.data())));
    if (!p7 || padding.size() >= 8 || padding.find_first_not_of('\0') != std::string_view::npos ||
        !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr ||
        !IsObject(p7->d.sign->contents->type, kSpcIndirectData) || p7->d.sign->contents->d.other == nullptr ||
        p7->d.sign->contents->d.other->type != V_ASN1_SEQUENCE) {
        return {Status::unreadable, {}};
    }
    Status failure = Status::unreadable;
    const auto indirect = ReadIndirectData(p7->d.sign->contents->d.other->value.sequence, failure);
    if (!indirect) return {failure, {}};

    // Authenticode has exactly one signer, with authenticated attributes whose content type is
    // the SpcIndirectDataContent's.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return {Status::unreadable, {}};
    PKCS7_SIGNER_INFO* signerInfo = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    const ASN1_TYPE* contentType = PKCS7_get_signed_attribute(signerInfo, NID_pkcs9_contentType);
    if (sk_X509_ATTRIBUTE_num(PKCS7_get_signed_attributes(signerInfo)) <= 0 || contentType == nullptr ||
        contentType->type != V_ASN1_OBJECT || !IsObject(contentType->value.object, kSpcIndirectData)) {
        return {Status::unreadable, {}};
    }
    X509_ALGOR* signerDigest = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(signerInfo, nullptr, &signerDigest, nullptr);
    const ASN1_OBJECT* signerDigestObject = nullptr;
    if (signerDigest != nullptr) X509_ALGOR_get0(&signerDigestObject, nullptr, nullptr, signerDigest);
    const EVP_MD* md = StrongDigest(signerDigestObject);
    if (md == nullptr) return {Status::weakDigest, {}};
    STACK_OF(X509)* certificates = PKCS7_get0_signers(p7.get(), nullptr, 0);
    X509* leaf = certificates != nullptr && sk_X509_num(certificates) == 1 ? sk_X509_value(certificates, 0) : nullptr;
    sk_X509_free(certificates);  // the certificates belong to `p7`
    if (leaf == nullptr) return {Status::unreadable, {}};

    // 1. The signer's signature over the authenticated attributes, and their message digest over
    //    the SpcIndirectDataContent (PKCS7_signatureVerify does both, given the digest).
    if (indirect->signedBytes.size() > INT_MAX) return {Status::unreadable, {}};
    const Owned<BIO> content(
        BIO_new_mem_buf(indirect->signedBytes.data(), static_cast<int>(indirect->signedBytes.size())));
    const Owned<BIO> digest(BIO_new(BIO_f_md()));
    if (!content || !digest || BIO_set_md(digest.get(), md) != 1) return {Status::unreadable, {}};
    BIO_push(digest.get(), content.get());
    char sink[4096];
    while (BIO_read(digest.get(), sink, sizeof sink) > 0) {
    }
    const int verified = PKCS7_signatureVerify(digest.get(), p7.get(), signerInfo, leaf);
    BIO_pop(digest.get());
    if (verified != 1) return {Status::doesNotMatch, {}};

    // 2. The image digest it carries against these bytes.
    const auto imageDigest = ImageDigest(bytes, *image, indirect->imageDigest);
    if (!imageDigest) return {Status::unreadable, {}};
    if (*imageDigest != indirect->imageDigestValue) return {Status::doesNotMatch, {}};
    std::string signer = SignerText(leaf);
    if (signer.empty()) return {Status::unreadable, {}};
    return {Status::valid, std::move(signer)};
}

}  // namespace

AuthenticodeCheck CheckAuthenticode(std::string_view bytes) {
    const ErrorQueueGuard clearErrors;
    return Check(bytes);
}

}  // namespace Tav::Launcher

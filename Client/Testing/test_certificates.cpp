/*
 * Builds a test certificate hierarchy with OpenSSL. IssueCertificate makes a P-256 key and an
 * X.509 v3 certificate, either self-signed or signed by an issuer read back from its PEM files,
 * and writes both as PEM. MakeTestCertificates issues a root and certificates that differ in
 * organisation, key usage, validity or authority. SharedTestCertificates makes them once per
 * process in a temporary folder and points SSL_CERT_FILE and SSL_CERT_DIR at them. PE signing and
 * verification run osslsigncode through the shell with single-quoted paths.
 */
#include "Testing/test_certificates.h"

#include "Testing/temp_dir.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace Tav::Testing {
namespace {

// One deleter for all three resource kinds, chosen by overload, so that Owned<T> frees each kind
// with its matching call.
struct Deleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(FILE* file) const { std::fclose(file); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// Clears OpenSSL's per-thread error queue so that a failed step leaves no stale errors behind for
// later checks on the same thread.
[[noreturn]] void Fail(const std::string& what) {
    ERR_clear_error();
    throw std::runtime_error("test certificate: " + what);
}

// Builds an extension from config-style text such as "critical,CA:FALSE". The context names the
// issuer, which the authority key identifier reads, and the subject, whose public key the "hash"
// subject key identifier reads. X509_add_ext stores a copy, so the built extension is freed here.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) Fail("extension " + value);
    X509_EXTENSION_free(extension);
}

// A missing file and an unparsable one both end in Fail.
Owned<X509> ReadCertificate(const std::filesystem::path& path) {
    Owned<FILE> file(std::fopen(path.c_str(), "r"));
    Owned<X509> certificate(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) Fail("cannot read " + path.string());
    return certificate;
}

// Reads an unencrypted PEM private key; no passphrase callback is given.
Owned<EVP_PKEY> ReadKey(const std::filesystem::path& path) {
    Owned<FILE> file(std::fopen(path.c_str(), "r"));
    Owned<EVP_PKEY> key(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) Fail("cannot read " + path.string());
    return key;
}

}  // namespace

TestCertificate IssueCertificate(const std::filesystem::path& folder, const std::string& name,
                                 const CertificateRequest& request, const std::optional<TestCertificate>& issuer) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> certificate(X509_new());
    if (!key || !certificate) Fail("key");
    // Shared by every call in the process, so successive certificates get serials 1001, 1002 and
    // so on, and no two certificates from one authority share a number.
    static long serial = 1000;
    // The value 2 denotes X.509 version 3, which the extensions below require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial);
    // Validity is counted in days from now, so notBeforeDays -30 with notAfterDays -1 gives a
    // certificate that ran out a day ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), request.notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), request.notAfterDays * 86400);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    // Subject parts are appended in the order given, each as UTF-8; an unknown field name makes
    // the call fail.
    for (const auto& [field, value] : request.subject) {
        if (X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            Fail("subject part " + field);
        }
    }
    // The key must be set before AddExtension, because the "hash" subject key identifier is
    // computed from it.
    X509_set_pubkey(certificate.get(), key.get());

    // Without an issuer the certificate signs itself: its issuer name, the extension context and
    // the signing key all come from the certificate and its new key.
    Owned<X509> issuerCertificate = issuer ? ReadCertificate(issuer->certificate) : nullptr;
    Owned<EVP_PKEY> issuerKey = issuer ? ReadKey(issuer->key) : nullptr;
    X509* signingCertificate = issuer ? issuerCertificate.get() : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signingCertificate));
    AddExtension(certificate.get(), signingCertificate, NID_subject_key_identifier, "hash");
    // Only an issued certificate gets an authority key identifier; "keyid:always" fails when the
    // issuer has no subject key identifier, but every certificate made here has one.
    if (issuer) AddExtension(certificate.get(), signingCertificate, NID_authority_key_identifier, "keyid:always");
    // A CA may sign certificates and revocation lists; a leaf may only make digital signatures.
    // Both constraints are critical, so a verifier must honour them.
    if (request.isCa) {
        AddExtension(certificate.get(), signingCertificate, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate.get(), signingCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(certificate.get(), signingCertificate, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(certificate.get(), signingCertificate, NID_key_usage, "critical,digitalSignature");
    }
    if (request.extendedKeyUsage) {
        AddExtension(certificate.get(), signingCertificate, NID_ext_key_usage, *request.extendedKeyUsage);
    }
    if (request.subjectAltName) {
        AddExtension(certificate.get(), signingCertificate, NID_subject_alt_name, *request.subjectAltName);
    }
    // The issuer's key signs an issued certificate and the new key signs a self-signed one;
    // X509_sign returns the signature size, so zero or less means failure.
    if (X509_sign(certificate.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) <= 0) Fail("signing");

    std::filesystem::create_directories(folder);
    // The files are named after `name`, and "w" truncates, so issuing the same name twice in one
    // folder replaces the earlier pair.
    TestCertificate made{folder / (name + ".pem"), folder / (name + ".key")};
    Owned<FILE> certificateFile(std::fopen(made.certificate.c_str(), "w"));
    Owned<FILE> keyFile(std::fopen(made.key.c_str(), "w"));
    // The key is written with no cipher, so servers and osslsigncode read it without a passphrase.
    if (!certificateFile || !keyFile || PEM_write_X509(certificateFile.get(), certificate.get()) != 1 ||
        PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        Fail("cannot write " + made.certificate.string());
    }
    return made;
}

TestCertificates MakeTestCertificates(const std::filesystem::path& folder) {
    TestCertificates made;
    CertificateRequest ca{{{"C", "SE"}, {"O", "Tarnvik Test"}, {"CN", "Tarnvik Test Root"}}, std::nullopt, true};
    ca.notAfterDays = 3650;
    // The root comes first because most of the certificates below are issued by it.
    made.ca = IssueCertificate(folder, "ca", ca, std::nullopt);
    made.signer =
        IssueCertificate(folder, "signer", {{{"C", "SE"}, {"O", "Tarnvik Test"}, {"CN", "Halvoria Test Signer"}}}, made.ca);
    made.otherOrganisation = IssueCertificate(
        folder, "other-organisation", {{{"C", "SE"}, {"O", "Someone Else"}, {"CN", "Halvoria Test Signer"}}}, made.ca);
    made.noCodeSigning = IssueCertificate(
        folder, "no-code-signing",
        {{{"C", "SE"}, {"O", "Tarnvik Test"}, {"CN", "Halvoria Test Signer"}}, std::string("serverAuth")}, made.ca);
    CertificateRequest expired{{{"C", "SE"}, {"O", "Tarnvik Test"}, {"CN", "Halvoria Test Signer"}}};
    // Valid from 30 days ago until yesterday, so any check against the current time finds it
    // expired.
    expired.notBeforeDays = -30;
    expired.notAfterDays = -1;
    made.expired = IssueCertificate(folder, "expired", expired, made.ca);
    // A second self-signed root that is never put in the trust file; whatever it issues chains to
    // nothing the tests trust.
    made.untrustedCa = IssueCertificate(
        folder, "untrusted-ca", {{{"C", "SE"}, {"CN", "Untrusted Root"}}, std::nullopt, true, -1, 3650}, std::nullopt);
    made.untrusted = IssueCertificate(
        folder, "untrusted", {{{"C", "SE"}, {"O", "Tarnvik Test"}, {"CN", "Halvoria Test Signer"}}}, made.untrustedCa);
    // Only the root is trusted by file, and SSL_CERT_DIR points at an empty folder, so no folder
    // of certificates adds further authorities.
    made.trustFile = made.ca.certificate;
    made.emptyFolder = folder / "no-certificates";
    std::filesystem::create_directories(made.emptyFolder);
    return made;
}

// Function-local statics: the first call makes the folder and the certificates and sets the
// environment, with one-time initialisation guaranteed by C++ even across threads. Later calls
// return the same set, and the folder lasts until the program exits.
const TestCertificates& SharedTestCertificates() {
    static const TempDir folder;
    static const TestCertificates made = [] {
        TestCertificates certificates = MakeTestCertificates(folder.path());
        UseTestTrustStore(certificates);
        return certificates;
    }();
    return made;
}

// setenv with overwrite 1 replaces earlier values for the whole process, so later lookups of
// OpenSSL's default trust paths see these.
void UseTestTrustStore(const TestCertificates& certificates) {
    ::setenv("SSL_CERT_FILE", certificates.trustFile.c_str(), 1);
    ::setenv("SSL_CERT_DIR", certificates.emptyFolder.c_str(), 1);
}

namespace {

// Single-quotes a path for /bin/sh and writes each embedded quote as '\'' (close, escaped quote,
// reopen); for example a'b becomes 'a'\''b'.
std::string Quoted(const std::filesystem::path& path) {
    std::string quoted = "'";
    for (const char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

void SignPeFile(const std::filesystem::path& in, const std::filesystem::path& out, const TestCertificate& who,
                const std::string& digest) {
    // The old output is removed first, so a failed run cannot leave an earlier signed file behind
    // to be read as this one's result.
    std::filesystem::remove(out);
    const std::string command = "osslsigncode sign -certs " + Quoted(who.certificate) + " -key " + Quoted(who.key) +
                                " -h " + digest + " -n 'Halvoria Launcher' -in " + Quoted(in) + " -out " +
                                Quoted(out) + " >/dev/null 2>&1";
    // std::system returns the shell's wait status; anything but 0 counts as failure, and the
    // tool's output is discarded.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("osslsigncode could not sign " + in.string());
}

bool OsslsigncodeVerifies(const std::filesystem::path& file, const std::filesystem::path& caFile) {
    const std::string command =
        "osslsigncode verify -CAfile " + Quoted(caFile) + " -in " + Quoted(file) + " >/dev/null 2>&1";
    // True only on exit status 0, meaning the signature verified against caFile; the tool's output
    // is discarded.
    return std::system(command.c_str()) == 0;
}

}  // namespace Tav::Testing

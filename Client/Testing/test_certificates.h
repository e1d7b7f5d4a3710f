// Certificates for signing tests (and, through IssueCertificate, the TLS servers of the HTTP tests),
// made on the spot with OpenSSL: a test CA and leaves issued by it, written as PEM files. Point SSL_CERT_FILE at `trustFile` (and SSL_CERT_DIR at an empty
// folder) so that only the test CA is trusted; UseTestTrustStore does both for the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tav::Testing {

struct TestCertificate {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, unencrypted
};

// What to issue. `subject` lists the name's parts in order, as OpenSSL short names or dotted OIDs
// ("C", "O", "CN", "2.5.4.12", ...), each its own relative name.
struct CertificateRequest {
    std::vector<std::pair<std::string, std::string>> subject;
    // The extended key usage extension's value in OpenSSL's config form ("codeSigning",
    // "serverAuth"); none leaves the extension out.
    std::optional<std::string> extendedKeyUsage = "codeSigning";
    bool isCa = false;
    // Validity relative to now, in days.
    long notBeforeDays = -1;
    long notAfterDays = 30;
    // The subject alt name extension's value in OpenSSL's config form ("DNS:localhost,IP:127.0.0.1");
    // none leaves the extension out.
    std::optional<std::string> subjectAltName = std::nullopt;
};

// Issues a certificate for `request` into `folder`/`name`.pem and `name`.key, signed by `issuer`
// (self-signed when none). Throws std::runtime_error on failure.
TestCertificate IssueCertificate(const std::filesystem::path& folder, const std::string& name,
                                 const CertificateRequest& request, const std::optional<TestCertificate>& issuer);

// The usual set: a CA, a code-signing leaf "CN=Halvoria Test Signer, O=Tarnvik Test, C=SE", a leaf
// with the same common name and another organisation, a leaf whose usage is server
// authentication only, an expired code-signing leaf, and a code-signing leaf issued by a second CA
// that is not trusted.
struct TestCertificates {
    TestCertificate ca;
    TestCertificate signer;
    TestCertificate otherOrganisation;
    TestCertificate noCodeSigning;
    TestCertificate expired;
    TestCertificate untrusted;
    TestCertificate untrustedCa;  // the root that issued `untrusted`
    std::filesystem::path trustFile;    // the trusted CA only
    std::filesystem::path emptyFolder;  // for SSL_CERT_DIR
};

// The signer text of `signer`.
inline constexpr const char* kTestSignerText = "CN=Halvoria Test Signer, O=Tarnvik Test, C=SE";

TestCertificates MakeTestCertificates(const std::filesystem::path& folder);

// The usual set made once per process, in a temporary folder removed at exit, with
// UseTestTrustStore already applied. Call it from the test thread before starting workers.
const TestCertificates& SharedTestCertificates();

// Signs the Windows executable `in` into `out` with Authenticode as `who`, by Debian's
// osslsigncode (as an operator would sign a release), with the digest `digest` ("sha256",
// "sha1", ...). Throws std::runtime_error when osslsigncode fails.
void SignPeFile(const std::filesystem::path& in, const std::filesystem::path& out, const TestCertificate& who,
                const std::string& digest = "sha256");

// True when `osslsigncode verify` accepts the Authenticode signature of `file` with `caFile` as
// its only trusted root.
bool OsslsigncodeVerifies(const std::filesystem::path& file, const std::filesystem::path& caFile);

// Sets SSL_CERT_FILE and SSL_CERT_DIR for this process (and the children it starts) so that only
// the test CA is trusted.
void UseTestTrustStore(const TestCertificates& certificates);

}  // namespace Tav::Testing

// The signature of a launcher executable and the identity of its signer.
//
// On Linux a signed file is its unsigned bytes P, then a signature block: S, a DER CMS SignedData
// (RFC 5652) over P in detached form with SHA-256 that carries the signing certificate, then S's
// length as 8 bytes little-endian, then the 8 ASCII bytes "TAVSIG01". That is what
//   openssl cms -sign -binary -md sha256 -outform DER -signer LEAF -inkey KEY [-certfile CHAIN]
// makes of P. The launcher holds no list of publishers: the running launcher's own signer is the
// reference a new launcher must match.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Tav::Launcher {

inline constexpr std::string_view kSignatureMagic = "TAVSIG01";

// The signer text of the file at `path` when its signature verifies, nothing otherwise: a missing,
// unreadable or unsigned file, a malformed block, a changed byte anywhere, a digest other than
// SHA-256, a chain that does not end in a root of the trust store (the system's; where
// SSL_CERT_FILE or SSL_CERT_DIR is set, the file and folder they name instead of it; certificates
// inside the block only help build the chain), a certificate outside its validity period, or a
// leaf whose extended key usage is present without code signing. No revocation check; nothing is
// fetched. Never throws; keeps no state; any thread. This judges a new release.
[[nodiscard]] std::optional<std::string> SignerOf(const std::filesystem::path& path);

// As SignerOf, but certificates whose validity period has ended (or not begun) still count: the
// identity of the running launcher, whose signature was judged in full when it was installed, and
// which must not stop updating itself when its certificate lapses.
[[nodiscard]] std::optional<std::string> RunningSignerOf(const std::filesystem::path& path);

// True when `bytes` end in a signature block that is a valid SHA-256 signature of the bytes before
// it by the certificate the block carries, whoever that is: the digest and the signature are
// checked, not the trust chain, the dates or the usage. A publisher's check that needs no trust
// store. Never throws; any thread.
[[nodiscard]] bool IsValidSignature(std::string_view bytes);

// The signer text of a PEM certificate's subject: its parts in reverse order (common name first),
// each "KEY=value", joined by ", " (parts of one multi-valued name joined by " + "), with the keys
// CN, O, OU, L, S, C, E, STREET, DC, SERIALNUMBER and the dotted OID for any other type. A value
// is put in double quotes, inner double quotes doubled, only when it is empty, starts or ends with
// a space, or holds one of , + = " < > # ; or a line break. Nothing for an unreadable certificate
// or an empty subject.
[[nodiscard]] std::optional<std::string> CertificateSubjectText(std::string_view pemCertificate);

// The bytes of a file without its signature block; the whole of `bytes` when it has none.
[[nodiscard]] std::string_view UnsignedContent(std::string_view bytes);

// True when `bytes` ends in a signature block's trailer (whether or not it verifies).
[[nodiscard]] bool HasSignatureBlock(std::string_view bytes);

// Signs the file at `path` in place (one rename), replacing an existing block: the certificate and
// key are PEM files, `chain` an optional PEM file of further certificates to carry in the block.
// Raises std::runtime_error naming what failed (an unreadable certificate or key, a key that does
// not belong to the certificate, a file that cannot be read or written).
void SignFile(const std::filesystem::path& path, const std::filesystem::path& certificate,
              const std::filesystem::path& key, const std::optional<std::filesystem::path>& chain);

}  // namespace Tav::Launcher

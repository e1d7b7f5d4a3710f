// The Linux signature block of a launcher executable, and signing with it (tav-sign).
//
// A signed file is its unsigned bytes P, then a signature block: S, a DER CMS SignedData
// (RFC 5652) over P in detached form with SHA-256 that carries the signing certificate, then S's
// length as 8 bytes little-endian, then the 8 ASCII bytes "TAVSIG01". That is what
//   openssl cms -sign -binary -md sha256 -outform DER -signer LEAF -inkey KEY [-certfile CHAIN]
// makes of P. SignerOf (code_signature.h) judges it. Windows releases carry Authenticode instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Tav::Launcher {

inline constexpr std::string_view kSignatureMagic = "TAVSIG01";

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

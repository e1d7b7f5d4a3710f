// The signature of a launcher executable and the identity of its signer.
//
// The launcher holds no list of publishers: the running launcher's own signer is the reference a
// new launcher must match. The signer text is the subject of the signing (leaf) certificate in
// X.500 string form, its parts in reverse order (common name first), joined by ", ".
//
// On Windows the signature is Authenticode, judged by the system's policy (WinVerifyTrust): a
// valid signature whose chain ends in a root this machine trusts, no revocation check, nothing
// fetched from the network. On Linux it is the signature block of signature_block.h, judged with
// OpenSSL against the system trust store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Tav::Launcher {

class HeldFile;

// The signer text of the file at `path` when its signature verifies, nothing otherwise: a missing,
// unreadable or unsigned file, a broken signature or a changed byte anywhere, a chain that does
// not end in a trusted root, a certificate outside its validity period. On Linux also a malformed
// block, a digest other than SHA-256, or a leaf whose extended key usage is present without code
// signing; the trust store is the system's, or where SSL_CERT_FILE or SSL_CERT_DIR is set, the
// file and folder they name (certificates inside the block only help build the chain). No
// revocation check; nothing is fetched. Never throws; keeps no state; any thread. This judges a
// new release.
[[nodiscard]] std::optional<std::string> SignerOf(const std::filesystem::path& path);

// As SignerOf, but certificates whose validity period has ended (or not begun) still count: the
// identity of the running launcher, whose signature was judged in full when it was installed, and
// which must not stop updating itself when its certificate lapses.
[[nodiscard]] std::optional<std::string> RunningSignerOf(const std::filesystem::path& path);

// As SignerOf, for a release held open: what is judged is the held file (on Windows
// WinVerifyTrust reads it through the handle), whatever has become of its name.
[[nodiscard]] std::optional<std::string> SignerOfHeld(const HeldFile& file);

}  // namespace Tav::Launcher

// Sha256: one running SHA-256 digest on the platform's hash provider (BCrypt on Windows, OpenSSL's
// libcrypto here), and its text form as manifests store it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Tav::Launcher {

// One digest. Construction, Update and Finish raise std::runtime_error "SHA-256 create failed",
// "SHA-256 update failed" or "SHA-256 finish failed" when the provider refuses. The provider's
// handle is released by the destructor, also when an exception leaves the scope. Not copyable;
// one thread at a time; Finish is called at most once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Feeds the bytes in order; an empty span does nothing.
    void Update(std::span<const uint8_t> bytes);
    void Update(std::string_view bytes);

    // The digest as 64 lowercase hexadecimal digits.
    [[nodiscard]] std::string Finish();

private:
    struct Handle;
    Handle* handle_;
};

// The digest of one block of memory: one Sha256 fed once and finished.
[[nodiscard]] std::string Sha256Digest(std::span<const uint8_t> bytes);
[[nodiscard]] std::string Sha256Digest(std::string_view bytes);

// The 32 bytes of a digest as 64 lowercase hexadecimal digits, high nibble first.
[[nodiscard]] std::string DigestToHex(std::span<const uint8_t, 32> digest);

}  // namespace Tav::Launcher

/*
 * Holds the platform-independent part of Sha256: text input goes to the byte overload, the
 * one-shot digest helpers use it, and DigestToHex formats what both platforms' Finish produce.
 */
#include "formats/sha256.h"

namespace Tav::Launcher {

void Sha256::Update(std::string_view bytes) {
    // Reads the same characters as unsigned bytes, without copying them.
    Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string Sha256Digest(std::span<const uint8_t> bytes) {
    Sha256 digest;
    digest.Update(bytes);
    return digest.Finish();
}

std::string Sha256Digest(std::string_view bytes) {
    Sha256 digest;
    digest.Update(bytes);
    return digest.Finish();
}

std::string DigestToHex(std::span<const uint8_t, 32> digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (size_t i = 0; i < digest.size(); ++i) {
        // Byte 0xA7 gives digits[10] then digits[7], "a7"; 32 bytes fill all 64 characters.
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace Tav::Launcher

/*
 * Hashes a file by reading it through InputFile into the calling thread's reusable buffer and
 * feeding each chunk to Sha256. Both HashFile overloads share HashStream, which checks the
 * optional stop token before every read and finishes the digest when a read returns 0.
 */
#include "formats/file_hash.h"

#include <stdexcept>

#include "core/text.h"
#include "formats/hash_buffer.h"
#include "formats/input_file.h"
#include "formats/sha256.h"

namespace Tav::Launcher {
namespace {

std::optional<std::string> HashStream(const std::filesystem::path& path, const std::stop_token* stop) {
    InputFile file(path);
    Sha256 digest;
    uint8_t* const buffer = ThreadHashBuffer();
    for (;;) {
        if (stop != nullptr && stop->stop_requested()) {
            return std::nullopt;
        }
        const size_t got = file.Read(std::span<uint8_t>(buffer, kHashBufferSize));
        if (got == 0) {
            return digest.Finish();
        }
        digest.Update(std::span<const uint8_t>(buffer, got));
    }
}

}  // namespace

std::string HashFile(const std::filesystem::path& path) {
    // With no token, HashStream can only return a digest or throw, so the optional is never empty
    // here.
    return *HashStream(path, nullptr);
}

std::optional<std::string> HashFile(const std::filesystem::path& path, std::stop_token stop) {
    return HashStream(path, &stop);
}

}  // namespace Tav::Launcher

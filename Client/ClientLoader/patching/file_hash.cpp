#include "patching/file_hash.h"

#include <memory>
#include <new>
#include <stdexcept>

#include "core/text.h"
#include "patching/input_file.h"
#include "patching/sha256.h"

namespace Tav::Launcher {
namespace {

// One buffer per thread, whatever the file's size: large files are hashed as a stream, and a
// verification of thousands of small files does not pay for a fresh 1 MiB buffer (and its page
// faults) per file.
constexpr size_t kBufferSize = 1048576;
constexpr size_t kBufferAlignment = 32;

// Aligned new rather than aligned_alloc, which the Windows C runtime does not have.
struct AlignedDeleter {
    void operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t{kBufferAlignment}); }
};

uint8_t* ThreadBuffer() {
    thread_local std::unique_ptr<uint8_t, AlignedDeleter> buffer;
    if (!buffer) {
        // Throws std::bad_alloc when there is no memory.
        buffer.reset(static_cast<uint8_t*>(::operator new(kBufferSize, std::align_val_t{kBufferAlignment})));
    }
    return buffer.get();
}

std::optional<std::string> HashStream(const std::filesystem::path& path, const std::stop_token* stop) {
    InputFile file(path);
    Sha256 digest;
    uint8_t* const buffer = ThreadBuffer();
    for (;;) {
        if (stop != nullptr && stop->stop_requested()) {
            return std::nullopt;
        }
        const size_t got = file.Read(std::span<uint8_t>(buffer, kBufferSize));
        if (got == 0) {
            return digest.Finish();
        }
        digest.Update(std::span<const uint8_t>(buffer, got));
    }
}

}  // namespace

std::string HashFile(const std::filesystem::path& path) {
    return *HashStream(path, nullptr);
}

std::optional<std::string> HashFile(const std::filesystem::path& path, std::stop_token stop) {
    return HashStream(path, &stop);
}

}  // namespace Tav::Launcher

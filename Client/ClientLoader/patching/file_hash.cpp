#include "patching/file_hash.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/text.h"
#include "patching/sha256.h"

namespace Tav::Launcher {
namespace {

// One buffer per thread, whatever the file's size: large files are hashed as a stream, and a
// verification of thousands of small files does not pay for a fresh 1 MiB buffer (and its page
// faults) per file.
constexpr size_t kBufferSize = 1048576;
constexpr size_t kBufferAlignment = 32;

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

uint8_t* ThreadBuffer() {
    thread_local std::unique_ptr<uint8_t, FreeDeleter> buffer;
    if (!buffer) {
        buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(kBufferAlignment, kBufferSize)));
        if (!buffer) {
            throw std::bad_alloc();
        }
    }
    return buffer.get();
}

std::optional<std::string> HashStream(const std::filesystem::path& path, const std::stop_token* stop) {
    // A folder opens as a stream on Linux; refuse it here as opening it as a file fails on Windows.
    std::error_code ignored;
    std::ifstream in;
    // Unbuffered: every read goes straight into our buffer, with no second copy.
    in.rdbuf()->pubsetbuf(nullptr, 0);
    if (!std::filesystem::is_directory(path, ignored)) {
        in.open(path, std::ios::binary);
    }
    if (!in.is_open()) {
        throw std::runtime_error("cannot open " + PathForMessage(path));
    }
    Sha256 digest;
    uint8_t* const buffer = ThreadBuffer();
    while (in.good()) {
        if (stop != nullptr && stop->stop_requested()) {
            return std::nullopt;
        }
        in.read(reinterpret_cast<char*>(buffer), kBufferSize);
        digest.Update(std::span<const uint8_t>(buffer, static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) {
        throw std::runtime_error("cannot read " + PathForMessage(path));
    }
    return digest.Finish();
}

}  // namespace

std::string HashFile(const std::filesystem::path& path) {
    return *HashStream(path, nullptr);
}

std::optional<std::string> HashFile(const std::filesystem::path& path, std::stop_token stop) {
    return HashStream(path, &stop);
}

}  // namespace Tav::Launcher

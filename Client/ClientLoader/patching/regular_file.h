// RegularFile: a file from outside (a published copy, an installed record, a build's file) opened
// for reading only when it is a regular file, checked on the opened descriptor. A FIFO would
// block its reader for ever, a device such as /dev/zero never ends and a folder opens like a file
// on Linux; checking the descriptor rather than the name leaves no gap for a swap between the
// check and the open.
//
// Threads: one object per thread; the functions keep no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace Tav::Launcher {

class RegularFile {
public:
    // Opens `path` (a symbolic link is followed to its target). Raises std::runtime_error
    // "cannot open " + path when it cannot be opened or is not a regular file.
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // The length when it was opened.
    [[nodiscard]] uint64_t Size() const { return size_; }

    // Reads up to `buffer.size()` bytes at the current position; 0 at the end. Raises
    // std::runtime_error "cannot read " + path.
    [[nodiscard]] std::size_t Read(std::span<uint8_t> buffer);

private:
    std::filesystem::path path_;
    intptr_t handle_ = -1;
    uint64_t size_ = 0;
};

}  // namespace Tav::Launcher

// InputFile: a file from outside (a published copy, an installed record, a build's file) read from
// its start to its end, with the patcher's failure texts. It opens through RegularFile, so only a
// regular file is read, checked on the opened descriptor: a FIFO would block its reader for ever,
// a device such as /dev/zero never ends and a folder opens like a file on Linux.
//
// Threads: one object per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/regular_file.h"

namespace Tav::Launcher {

class InputFile {
public:
    // Opens `path` (a symbolic link is followed to its target). Raises std::runtime_error
    // "cannot open " + path when it cannot be opened or is not a regular file.
    explicit InputFile(const std::filesystem::path& path);

    // The length when it was opened.
    [[nodiscard]] uint64_t Size() const { return file_.size(); }

    // Reads up to `buffer.size()` bytes at the current position; 0 at the end. Raises
    // std::runtime_error "cannot read " + path.
    [[nodiscard]] std::size_t Read(std::span<uint8_t> buffer);

    // Moves the position `count` bytes forward without reading them.
    void Skip(uint64_t count) { position_ += count; }

private:
    std::filesystem::path path_;
    RegularFile file_;
    uint64_t position_ = 0;
};

}  // namespace Tav::Launcher

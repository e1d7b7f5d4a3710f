// RegularFile: reading a file that comes from outside the launcher (a publish folder, the router
// file, "site.txt") when only a regular file will do.
//
// On Linux a folder opens like a file, a pipe blocks its reader until someone writes, and a
// device such as /dev/zero never ends; Windows has pipes and devices (NUL, CON) too. The kind of
// file is therefore checked on the opened descriptor (or handle), never on the path before
// opening, so that a file swapped in between cannot slip through; the open itself never blocks,
// even on a pipe. Symbolic links are followed like any reader does.
//
// Threads: one object per thread; the free function is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Tav::Launcher {

enum class RegularFileStatus {
    Open,        // a regular file, open for reading
    Missing,     // nothing exists at the path (or the path runs through something not a folder)
    NotRegular,  // something exists there, but it is a folder, a pipe, a device or a socket
    Unreadable,  // it exists but cannot be opened or examined (no permission, an I/O error)
};

class RegularFile {
public:
    // Opens `path` for reading; check status().
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    [[nodiscard]] RegularFileStatus status() const { return status_; }
    [[nodiscard]] bool is_open() const { return status_ == RegularFileStatus::Open; }
    // The size when it was opened; 0 unless open.
    [[nodiscard]] uint64_t size() const { return size_; }

    // Reads up to `count` bytes at `offset` (fewer only at the end of the file): the number read,
    // 0 at or past the end, nothing on a read error or when the file is not open.
    [[nodiscard]] std::optional<std::size_t> ReadAt(uint64_t offset, void* buffer,
                                                    std::size_t count);

private:
    // The open file: a POSIX descriptor, or on Windows a C runtime descriptor over its handle.
    int descriptor_ = -1;
    RegularFileStatus status_ = RegularFileStatus::Unreadable;
    uint64_t size_ = 0;
};

// The whole content of a regular file of at most `maxSize` bytes.
struct RegularFileText {
    enum class Error { None, Missing, NotRegular, Unreadable, TooLarge, ReadFailed };
    std::optional<std::string> text;  // present exactly when error is None
    Error error = Error::None;
};

// Opens `path` as a RegularFile and reads it to its end: a size above `maxSize`, measured on the
// descriptor or met while reading, is TooLarge; a file that turns out shorter than its size at the
// open, or a failing read, is ReadFailed.
[[nodiscard]] RegularFileText ReadRegularFile(const std::filesystem::path& path, uint64_t maxSize);

}  // namespace Tav::Launcher

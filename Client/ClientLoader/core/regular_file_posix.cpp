// RegularFile on POSIX descriptors: open without blocking, fstat, pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/regular_file.h"

namespace Tav::Launcher {

RegularFile::RegularFile(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer. It changes
    // nothing for a regular file, the only kind read from here on.
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor_ < 0) {
        // The "not found" class: nothing at the path, a path through something that is not a
        // folder, a name too long to exist.
        status_ = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG
                      ? RegularFileStatus::Missing
                      : RegularFileStatus::Unreadable;
        return;
    }
    struct stat info {};
    if (::fstat(descriptor_, &info) != 0) {
        status_ = RegularFileStatus::Unreadable;
    } else if (!S_ISREG(info.st_mode)) {
        status_ = RegularFileStatus::NotRegular;
    } else {
        status_ = RegularFileStatus::Open;
        size_ = static_cast<uint64_t>(info.st_size);
        return;
    }
    ::close(descriptor_);
    descriptor_ = -1;
}

RegularFile::~RegularFile() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

std::optional<std::size_t> RegularFile::ReadAt(uint64_t offset, void* buffer, std::size_t count) {
    if (descriptor_ < 0 || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::nullopt;
    }
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    // pread may return less than asked before the end (a signal, a network file system); only
    // 0 means the end.
    while (done < count) {
        const ssize_t got = ::pread(descriptor_, bytes + done, count - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace Tav::Launcher

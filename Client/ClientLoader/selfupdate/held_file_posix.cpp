// HeldFile on Linux: a read-only descriptor opened without following a link, checked to be a
// regular file; reads are positional, so nothing depends on the descriptor's offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "core/text.h"
#include "selfupdate/held_file.h"

namespace Tav::Launcher {

HeldFile::HeldFile(const std::filesystem::path& path) : path_(path), handle_(-1) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = fd < 0 ? errno : (S_ISREG(info.st_mode) ? errno : EINVAL);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot open " + PathForMessage(path) + ": " + SystemErrorText(error));
    }
    handle_ = fd;
}

HeldFile::~HeldFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

HeldFile::HeldFile(HeldFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

uint64_t HeldFile::Size() const {
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0) throw std::runtime_error("cannot read " + PathForMessage(path_));
    return static_cast<uint64_t>(info.st_size);
}

size_t HeldFile::ReadAt(uint64_t offset, char* buffer, size_t size) const {
    for (;;) {
        const ssize_t got = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw std::runtime_error("cannot read " + PathForMessage(path_));
    }
}

int HeldFile::RenameTo(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    path_ = target;
    return 0;
}

}  // namespace Tav::Launcher

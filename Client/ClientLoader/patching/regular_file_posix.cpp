/*
 * Opens the path without blocking, uses fstat on that same descriptor to confirm a regular file,
 * then restores blocking mode before keeping the descriptor and its size. The destructor closes
 * the descriptor, and Read retries when a signal interrupts it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/text.h"
#include "patching/regular_file.h"

namespace Tav::Launcher {

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait right here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat status {};
    // F_SETFL 0 clears O_NONBLOCK so later reads block as usual; close-on-exec is a descriptor
    // flag and is not affected.
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        ::fcntl(fd, F_SETFL, 0) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot open " + PathForMessage(path));
    }
    handle_ = fd;
    size_ = static_cast<uint64_t>(status.st_size);
}

RegularFile::~RegularFile() { ::close(static_cast<int>(handle_)); }

std::size_t RegularFile::Read(std::span<uint8_t> buffer) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        // EINTR means a signal interrupted the read before any data arrived, so the loop tries
        // again.
        if (errno != EINTR) throw std::runtime_error("cannot read " + PathForMessage(path_));
    }
}

}  // namespace Tav::Launcher

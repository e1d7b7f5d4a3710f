// Linux: fallocate reserves the blocks, as extending a file on Windows reserves its space; file
// systems without it get a plain (sparse) ftruncate.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "http/file_preallocation.h"

namespace Tav::Launcher {

std::error_code PreallocateFile(const std::filesystem::path& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return {errno, std::system_category()};
    }
    int error = 0;
    if (size > 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
        error = errno;
        if (error == EOPNOTSUPP || error == ENOSYS) {
            error = ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
        }
    }
    if (error == 0 && size == 0 && ::ftruncate(fd, 0) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error == 0 ? std::error_code() : std::error_code(error, std::system_category());
}

}  // namespace Tav::Launcher

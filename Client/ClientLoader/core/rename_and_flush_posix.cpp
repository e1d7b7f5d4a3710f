#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/rename_and_flush.h"

namespace Tav::Launcher {

std::error_code PlainRename(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return error;
}

const std::string_view kFlushOperation = "syncfs";

std::error_code FlushFileSystem(const std::filesystem::path& folder) {
    // syncfs writes out the whole file system that holds the folder in one call, which costs far
    // less than an fsync per file of a build with thousands of files.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {errno, std::system_category()};
    std::error_code error;
    if (::syncfs(fd) != 0) error.assign(errno, std::system_category());
    ::close(fd);
    return error;
}

}  // namespace Tav::Launcher

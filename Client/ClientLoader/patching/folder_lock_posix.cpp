/*
 * Takes the game folder's lock on POSIX. The lock file beside the game is created if needed and
 * opened without following links. It is then checked to be a regular file and locked with flock,
 * exclusive and without waiting. The descriptor stays in handle_ until the destructor closes it,
 * which drops the lock. Every failure closes the descriptor before throwing.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/file_system_error.h"
#include "core/text.h"
#include "patching/folder_lock.h"
#include "patching/install_build.h"

namespace Tav::Launcher {

GameFolderLock::GameFolderLock(const std::filesystem::path& game) {
    const std::filesystem::path path = SiblingFolder(game, kLockSuffix);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw FileSystemError("create_directories", path.parent_path(), error);
    // O_NOFOLLOW: a link planted in the lock file's place is refused, not followed. O_NONBLOCK: a
    // FIFO there must not hold the open.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) throw FileSystemError("Cannot lock the game folder", path, {errno, std::system_category()});
    struct stat status {};
    const bool statFailed = ::fstat(fd, &status) != 0;
    if (statFailed || !S_ISREG(status.st_mode)) {
        // errno is read before close can overwrite it. A file that is not regular, such as a FIFO,
        // is reported as EINVAL.
        const int code = statFailed ? errno : EINVAL;
        ::close(fd);
        throw FileSystemError("Cannot lock the game folder", path, {code, std::system_category()});
    }
    int result = 0;
    // A signal can interrupt flock before it decides, so EINTR is retried until a real refusal or
    // error remains.
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int code = errno;
        ::close(fd);
        // With LOCK_NB, EWOULDBLOCK means another open of the file holds the lock, even one in
        // this same process.
        if (code == EWOULDBLOCK) {
            throw std::runtime_error("Another launcher is updating " + PathForMessage(game) +
                                     "; close it and try again.");
        }
        throw FileSystemError("Cannot lock the game folder", path, {code, std::system_category()});
    }
    handle_ = fd;
}

GameFolderLock::~GameFolderLock() {
    // Closing the last descriptor of the open file releases the lock.
    ::close(static_cast<int>(handle_));
}

}  // namespace Tav::Launcher

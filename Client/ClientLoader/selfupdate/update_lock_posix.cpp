#include "selfupdate/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "selfupdate/descriptor.h"

namespace Tav::Launcher {
namespace {

// The lock file, opened for locking; -1 when there is none this user alone can open.
int OpenLockFile(const std::filesystem::path& folder) {
    // 1. The staging folder inside the executable's folder, never through a symbolic link.
    const Descriptor base(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) return -1;
    if (::mkdirat(base.get(), ".update", 0700) != 0 && errno != EEXIST) return -1;
    const Descriptor staging(::openat(base.get(), ".update", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging.get() < 0) return -1;
    // 2. The file itself, created for this user only. O_NONBLOCK: a FIFO put there must not
    //    block the open; fstat then refuses it.
    Descriptor file(::openat(staging.get(), "update.lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                             0600));
    if (file.get() < 0) return -1;
    // 3. Only a regular file of this user, which nobody else may open, is a lock worth waiting
    //    for; an older file with wider permissions is narrowed.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return -1;
    if ((info.st_mode & 077) != 0 && ::fchmod(file.get(), 0600) != 0) return -1;
    return file.release();
}

}  // namespace

std::filesystem::path UpdateLock::LockFile(const std::filesystem::path& folder) {
    return folder / ".update" / "update.lock";
}

std::optional<UpdateLock> UpdateLock::Acquire(const std::filesystem::path& folder, std::stop_token stop,
                                              std::chrono::milliseconds patience) {
    const int fd = OpenLockFile(folder);
    if (fd < 0) return UpdateLock(-1);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return UpdateLock(fd);
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return UpdateLock(-1);
        }
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

UpdateLock::~UpdateLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing the only descriptor releases the lock
}

}  // namespace Tav::Launcher

#include "selfupdate/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace Tav::Launcher {

std::optional<UpdateLock> UpdateLock::Acquire(const std::filesystem::path& folder, std::stop_token stop) {
    // An flock on the folder itself: nothing to create or clean up, and close-on-exec keeps it
    // from the new launcher, which must be able to take it while this one still runs.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return UpdateLock(-1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return UpdateLock(fd);
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return UpdateLock(-1);
        }
        if (stop.stop_requested()) {
            ::close(fd);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UpdateLock::~UpdateLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace Tav::Launcher

// UpdateLock: one launcher at a time updates the launcher in a folder.
//
// Two launchers started from the same folder (or a launcher and a second copy of it) would
// otherwise download into the same staged file, or one would delete what the other is about to
// swap in. The lock is on the executable's folder and is advisory: it only orders launchers.
// It is not inherited by processes the holder starts, and it ends with the holder's process.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

namespace Tav::Launcher {

class UpdateLock {
public:
    // Waits until the folder's lock is free and takes it, looking at `stop` every 100 ms. Nothing
    // when a stop was requested first. A folder that cannot be opened or locked gives a lock that
    // holds nothing: the update goes on as it would without other launchers.
    [[nodiscard]] static std::optional<UpdateLock> Acquire(const std::filesystem::path& folder, std::stop_token stop);

    UpdateLock(UpdateLock&& other) noexcept;
    UpdateLock& operator=(UpdateLock&&) = delete;
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    ~UpdateLock();

private:
    explicit UpdateLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace Tav::Launcher

// UpdateLock: one launcher at a time updates the launcher in a folder.
//
// Two launchers started from the same folder (or a launcher and a second copy of it) would
// otherwise download into the same staged file, or one would delete what the other is about to
// swap in. The lock is an flock on the file ".update/update.lock" beside the executable, which the
// launcher's user creates with permissions 0600: only that user can open it, so no other user
// who may merely read the folder can take the lock and hold the update up. It is advisory (it
// only orders launchers), it is not inherited by processes the holder starts, and it ends with
// the holder's process. On Windows the lock is LockFileEx on that file, opened without
// inheritance; closing the handle releases it. There the folder and the file get a protected DACL
// that grants the user alone full access (inherited by what is made inside), and must be owned by
// the user (or the token's default owner); older ones of the user are narrowed to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

namespace Tav::Launcher {

class UpdateLock {
public:
    // Takes the lock of the executable folder `folder`, waiting while another launcher holds it:
    // at most `patience`, looking at `stop` every 100 ms. Nothing when a stop was requested or
    // the patience ran out first (stop.stop_requested() tells which). A lock file that cannot be
    // made or opened, or one that is not a regular file of this user (never followed through a
    // symbolic link), gives a lock that holds nothing: the update goes on as it would without
    // other launchers. Blocks: call it on a worker thread.
    [[nodiscard]] static std::optional<UpdateLock> Acquire(const std::filesystem::path& folder, std::stop_token stop,
                                                           std::chrono::milliseconds patience);

    // The lock file of the executable folder `folder`.
    [[nodiscard]] static std::filesystem::path LockFile(const std::filesystem::path& folder);

    UpdateLock(UpdateLock&& other) noexcept;
    UpdateLock& operator=(UpdateLock&&) = delete;
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    ~UpdateLock();

private:
    // A descriptor, or on Windows a handle; -1 (which is also INVALID_HANDLE_VALUE) for none.
    explicit UpdateLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

}  // namespace Tav::Launcher

// UpdateLock on Windows: LockFileEx on ".update\update.lock", a handle that no child inherits.
#include <windows.h>

#include <thread>
#include <utility>

#include "selfupdate/update_lock.h"

namespace Tav::Launcher {
namespace {

// The lock file, opened for locking; INVALID_HANDLE_VALUE when it cannot be made or opened.
HANDLE OpenLockFile(const std::filesystem::path& folder) {
    // 1. The staging folder inside the executable's folder.
    const std::filesystem::path staging = folder / L".update";
    if (!::CreateDirectoryW(staging.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return INVALID_HANDLE_VALUE;
    }
    // 2. The file itself; a link or a folder put there is not a lock worth waiting for.
    const std::filesystem::path file = UpdateLock::LockFile(folder);
    const HANDLE handle =
        ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        ::CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

std::filesystem::path UpdateLock::LockFile(const std::filesystem::path& folder) {
    return folder / ".update" / "update.lock";
}

std::optional<UpdateLock> UpdateLock::Acquire(const std::filesystem::path& folder, std::stop_token stop,
                                              std::chrono::milliseconds patience) {
    const HANDLE handle = OpenLockFile(folder);
    if (handle == INVALID_HANDLE_VALUE) return UpdateLock(-1);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        OVERLAPPED whole{};
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
            return UpdateLock(reinterpret_cast<std::intptr_t>(handle));
        }
        if (::GetLastError() != ERROR_LOCK_VIOLATION) {
            ::CloseHandle(handle);
            return UpdateLock(-1);
        }
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
            ::CloseHandle(handle);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

UpdateLock::~UpdateLock() {
    // Closing the only handle releases the lock.
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace Tav::Launcher

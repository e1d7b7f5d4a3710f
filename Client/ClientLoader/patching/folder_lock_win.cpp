// Windows: LockFileEx on the lock file, exclusive and without waiting. The lock belongs to the
// handle, so closing it (or the end of the process, however it ends) releases it.
#include <windows.h>

#include <stdexcept>
#include <system_error>

#include "core/file_system_error.h"
#include "core/text.h"
#include "patching/folder_lock.h"
#include "patching/install_build.h"

namespace Tav::Launcher {

namespace {

std::error_code LastError() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

}  // namespace

GameFolderLock::GameFolderLock(const std::filesystem::path& game) {
    const std::filesystem::path path = SiblingFolder(game, kLockSuffix);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw FileSystemError("create_directories", path.parent_path(), error);
    // Shared for reading and writing, so that the second launcher's open succeeds and its lock is
    // what refuses it. FILE_FLAG_OPEN_REPARSE_POINT: a link planted in the lock file's place is
    // opened itself, not followed, and then fails the check below.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) throw FileSystemError("Cannot lock the game folder", path, LastError());
    // Only a file on disk will do: no folder, link, pipe or device.
    BY_HANDLE_FILE_INFORMATION information{};
    const bool examined = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &information);
    if (!examined ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        const DWORD code = examined || ::GetLastError() == 0 ? ERROR_INVALID_PARAMETER : ::GetLastError();
        ::CloseHandle(file);
        throw FileSystemError("Cannot lock the game folder", path, {static_cast<int>(code), std::system_category()});
    }
    // The whole file's range, as far as a range goes: the lock is about the file, not its bytes.
    OVERLAPPED at{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) {
        const DWORD code = ::GetLastError();
        ::CloseHandle(file);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            throw std::runtime_error("Another launcher is updating " + PathForMessage(game) +
                                     "; close it and try again.");
        }
        throw FileSystemError("Cannot lock the game folder", path, {static_cast<int>(code), std::system_category()});
    }
    handle_ = reinterpret_cast<intptr_t>(file);
}

GameFolderLock::~GameFolderLock() {
    // Closing the handle releases its lock.
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace Tav::Launcher

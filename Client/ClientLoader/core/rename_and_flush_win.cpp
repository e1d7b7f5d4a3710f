// Windows: the rename is MoveFileExW, and the flush writes out each file of the staged build with
// FlushFileBuffers (flushing a whole volume takes an administrator).
#include <windows.h>

#include <system_error>
#include <vector>

#include "core/file_links.h"
#include "core/rename_and_flush.h"

namespace Tav::Launcher {

namespace {

std::error_code WindowsError(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

}  // namespace

std::error_code PlainRename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // No MOVEFILE_COPY_ALLOWED: the working folders are siblings of the game folder, and a swap
    // must be a rename, never a copy that a crash could leave half done.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD code = ::GetLastError();
    // A folder that is some program's working folder is refused with a sharing violation, one
    // that holds an open file with access denied: both mean "in use", which the retry waits out,
    // so both read as access denied.
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return WindowsError(ERROR_ACCESS_DENIED);
    return WindowsError(code);
}

const std::string_view kFlushOperation = "FlushFileBuffers";

std::error_code FlushFileSystem(const std::filesystem::path& folder) {
    std::error_code error;
    const std::vector<FolderEntry> entries = ListTree(folder, error);
    if (error) return error;
    for (const FolderEntry& entry : entries) {
        // Links are not followed: a junction or a linked file is not the launcher's to write.
        if (entry.kind != EntryKind::file) continue;
        const HANDLE file = ::CreateFileW(entry.path.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            // A file that another program holds (a running game keeps its executable and data
            // open without sharing writes) or that is read-only was taken over unchanged from the
            // installed build, not written now; the swap itself reports a game that still runs.
            const DWORD code = ::GetLastError();
            if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) continue;
            return WindowsError(code);
        }
        const bool flushed = ::FlushFileBuffers(file);
        const DWORD code = flushed ? 0 : ::GetLastError();
        ::CloseHandle(file);
        if (!flushed) return WindowsError(code);
    }
    return {};
}

}  // namespace Tav::Launcher

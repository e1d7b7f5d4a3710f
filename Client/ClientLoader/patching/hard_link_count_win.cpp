// Windows: the count of the file's own information (GetFileInformationByHandle), read on a handle
// that asks for no access, so a file that a running game holds can still be examined.
#include <windows.h>

#include "patching/hard_link_count.h"

namespace Tav::Launcher {

uintmax_t HardLinkCount(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too (it has one link).
    const HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error.assign(static_cast<int>(::GetLastError()), std::system_category());
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool read = ::GetFileInformationByHandle(file, &information);
    if (!read) error.assign(static_cast<int>(::GetLastError()), std::system_category());
    ::CloseHandle(file);
    return read ? information.nNumberOfLinks : 0;
}

}  // namespace Tav::Launcher

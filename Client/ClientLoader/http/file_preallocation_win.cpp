// Windows: the allocation size reserves the clusters (a full disk fails here, before any
// download), then the end of file gives the file its length. Both go through
// SetFileInformationByHandle on one handle, before any writer opens the part.
#include <windows.h>

#include "http/file_preallocation.h"

namespace Tav::Launcher {

std::error_code PreallocateFile(const std::filesystem::path& path, uint64_t size) {
    // Shared for everything: the part may already be open elsewhere for reading.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {static_cast<int>(::GetLastError()), std::system_category()};
    }
    DWORD error = 0;
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) {
        error = ::GetLastError();
        // A file system (or Wine, which has no allocation information) that cannot reserve
        // clusters still takes the length: the space is then claimed as the ranges are written,
        // as on Linux without fallocate.
        if (error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED ||
            error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION) {
            error = 0;
        }
    }
    if (error == 0) {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        if (!::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
            error = ::GetLastError();
        }
    }
    if (!::CloseHandle(file) && error == 0) {
        error = ::GetLastError();
    }
    return error == 0 ? std::error_code() : std::error_code(static_cast<int>(error), std::system_category());
}

}  // namespace Tav::Launcher

// Windows: the part file is made sparse first where the file system has sparse files (NTFS,
// ReFS), then the end of file gives it its length. Without that, NTFS keeps a valid data length
// for each file, and the first write far beyond it (a range at 7 GiB) makes NTFS write zeros up to
// there first, inside that download's write, doubling the disk writes. A sparse file has no such
// zeros to write: its unwritten parts read as zeros. Its clusters are taken as the ranges are
// written, as on Linux without fallocate; the patcher's free-space check before the download still
// reports a full disk up front. Where sparse files are missing (FAT, exFAT, Wine), the allocation
// size reserves the clusters instead, as before. Everything goes through one handle, before any
// writer opens the part.
#include <windows.h>
#include <winioctl.h>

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
    // 1. Sparse, where the file system can.
    FILE_SET_SPARSE_BUFFER sparse{};
    sparse.SetSparse = TRUE;
    DWORD returned = 0;
    const bool isSparse = ::DeviceIoControl(file, FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &returned,
                                            nullptr) != FALSE;
    // 2. Otherwise the clusters reserved (a full disk fails here, before any download).
    if (!isSparse) {
        FILE_ALLOCATION_INFO allocation{};
        allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        if (!::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) {
            error = ::GetLastError();
            // A file system (or Wine, which has no allocation information) that cannot reserve
            // clusters still takes the length: the space is then claimed as the ranges are
            // written, as on Linux without fallocate.
            if (error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED ||
                error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION) {
                error = 0;
            }
        }
    }
    // 3. The length.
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

// RegularFile on Windows handles: CreateFileW, GetFileType, positioned ReadFile.
//
// The object keeps a C runtime descriptor over the handle (_open_osfhandle), so that one member
// serves both systems; closing the descriptor closes the handle.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <limits>

#include "core/regular_file.h"

namespace Tav::Launcher {

namespace {

HANDLE HandleOf(int descriptor) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
}

// The "not found" class: nothing at the path, a path through something that is not a folder,
// a name that cannot exist.
bool IsNotFound(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
        case ERROR_FILENAME_EXCED_RANGE:
            return true;
        default:
            return false;
    }
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path) {
    // Shared fully, like a reader on Linux: others may go on writing, renaming or deleting it.
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so that it is told apart from a file
    // that may not be read.
    const HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        status_ = IsNotFound(::GetLastError()) ? RegularFileStatus::Missing : RegularFileStatus::Unreadable;
        return;
    }
    // The kind of file, asked of the opened handle: only a file on disk is regular. Pipes,
    // consoles and devices such as NUL are of other types; a folder is on disk but flagged.
    FILE_STANDARD_INFO info{};
    ::SetLastError(NO_ERROR);
    const DWORD type = ::GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
        status_ = RegularFileStatus::Unreadable;
    } else if (type != FILE_TYPE_DISK) {
        status_ = RegularFileStatus::NotRegular;
    } else if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info)) {
        status_ = RegularFileStatus::Unreadable;
    } else if (info.Directory || info.EndOfFile.QuadPart < 0) {
        status_ = RegularFileStatus::NotRegular;
    } else {
        descriptor_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
        if (descriptor_ < 0) {
            ::CloseHandle(handle);
            status_ = RegularFileStatus::Unreadable;
            return;
        }
        status_ = RegularFileStatus::Open;
        size_ = static_cast<uint64_t>(info.EndOfFile.QuadPart);
        return;
    }
    ::CloseHandle(handle);
}

RegularFile::~RegularFile() {
    if (descriptor_ >= 0) {
        ::_close(descriptor_);
    }
}

std::optional<std::size_t> RegularFile::ReadAt(uint64_t offset, void* buffer, std::size_t count) {
    if (descriptor_ < 0 || offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    const HANDLE handle = HandleOf(descriptor_);
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    // ReadFile takes 32-bit counts and may return fewer bytes than asked before the end; only 0
    // bytes (or the end-of-file error of a positioned read) means the end.
    while (done < count) {
        const uint64_t at = offset + done;
        if (at > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            break;
        }
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const std::size_t piece = count - done < (std::size_t{1} << 30) ? count - done : std::size_t{1} << 30;
        DWORD got = 0;
        if (!::ReadFile(handle, bytes + done, static_cast<DWORD>(piece), &got, &position)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

}  // namespace Tav::Launcher

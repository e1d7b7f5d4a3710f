// HeldFile on Windows: a handle that may read and rename (DELETE access) and shares reading only,
// so no other program can write, rename or delete the file while it is held. A reparse point at
// the path is opened itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused, as is anything but a
// file on disk. Reads are positional; the rename is SetFileInformationByHandle's, through the
// handle, so it moves exactly the file that was checked.
#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/text.h"
#include "selfupdate/held_file.h"

namespace Tav::Launcher {
namespace {

HANDLE Native(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// A virus scanner may hold a new executable for a moment, some without sharing its deletion; the
// open is tried again for as long as the swap's renames wait out such a holder.
constexpr std::chrono::seconds kBusyPatience{5};

HANDLE OpenToHold(const std::filesystem::path& path) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | DELETE | SYNCHRONIZE, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) ||
            std::chrono::steady_clock::now() - start >= kBusyPatience) {
            ::SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

HeldFile::HeldFile(const std::filesystem::path& path)
    : path_(path), handle_(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) {
    const HANDLE file = OpenToHold(path);
    DWORD error = file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    BY_HANDLE_FILE_INFORMATION info{};
    if (error == 0) {
        if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info)) {
            error = ERROR_INVALID_FUNCTION;
        } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            error = ERROR_INVALID_FUNCTION;  // a folder or a link
        }
    }
    if (error != 0) {
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
        throw std::runtime_error("cannot open " + PathForMessage(path) + ": " +
                                 SystemErrorText(static_cast<int>(error)));
    }
    handle_ = reinterpret_cast<intptr_t>(file);
}

HeldFile::~HeldFile() {
    if (Native(handle_) != INVALID_HANDLE_VALUE) ::CloseHandle(Native(handle_));
}

HeldFile::HeldFile(HeldFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
}

uint64_t HeldFile::Size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(Native(handle_), &size) || size.QuadPart < 0) {
        throw std::runtime_error("cannot read " + PathForMessage(path_));
    }
    return static_cast<uint64_t>(size.QuadPart);
}

size_t HeldFile::ReadAt(uint64_t offset, char* buffer, size_t size) const {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD wanted = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!::ReadFile(Native(handle_), buffer, wanted, &got, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        throw std::runtime_error("cannot read " + PathForMessage(path_));
    }
    return got;
}

int HeldFile::RenameTo(const std::filesystem::path& target) {
    const std::wstring& name = target.native();
    const size_t nameBytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), name.data(), nameBytes);
    if (!::SetFileInformationByHandle(Native(handle_), FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
        return static_cast<int>(::GetLastError());
    }
    path_ = target;
    return 0;
}

}  // namespace Tav::Launcher

// Reading and rewriting a launcher executable on Windows: the regular-file reader of the core, and
// a new file flushed in the same folder that takes the name with MoveFileExW.
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/regular_file.h"
#include "core/text.h"
#include "selfupdate/executable_file.h"

namespace Tav::Launcher {
namespace {

// Writes `content` to a new file beside `path` and renames it over `path`; the reason on failure.
std::string WriteAndRename(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temporary = path;
    temporary += L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
    // 1. A new file only (CREATE_NEW): nothing that lies there is written through.
    const HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return SystemErrorText(static_cast<int>(::GetLastError()));
    // 2. The bytes, flushed before the file takes the name.
    DWORD error = 0;
    while (!content.empty() && error == 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size(), 1u << 24));
        DWORD written = 0;
        if (!::WriteFile(file, content.data(), chunk, &written, nullptr) || written == 0) {
            error = ::GetLastError();
        } else {
            content.remove_prefix(written);
        }
    }
    if (error == 0 && !::FlushFileBuffers(file)) error = ::GetLastError();
    ::CloseHandle(file);
    // 3. The name: whatever lay at `path` (a link too) is replaced, not written through.
    if (error == 0 && !::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
    }
    if (error == 0) return {};
    ::DeleteFileW(temporary.c_str());
    return SystemErrorText(static_cast<int>(error));
}

}  // namespace

std::string ReadExecutableFile(const std::filesystem::path& path, uint64_t maxSize) {
    RegularFileText file = ReadRegularFile(path, maxSize);
    switch (file.error) {
        case RegularFileText::Error::None:
            return std::move(*file.text);
        case RegularFileText::Error::TooLarge:
            throw std::runtime_error(PathForMessage(path) + " is larger than " + std::to_string(maxSize) + " bytes");
        case RegularFileText::Error::ReadFailed:
            throw std::runtime_error("cannot read " + PathForMessage(path));
        default:
            throw std::runtime_error("cannot open " + PathForMessage(path));
    }
}

void ReplaceExecutableFile(const std::filesystem::path& path, std::string_view content) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        throw std::runtime_error("cannot write " + PathForMessage(path));
    }
    if (const std::string reason = WriteAndRename(path, content); !reason.empty()) {
        throw std::runtime_error("cannot write " + PathForMessage(path) + ": " + reason);
    }
}

void WriteFileByRename(const std::filesystem::path& path, std::string_view content, std::filesystem::perms) {
    // Windows files carry no permission bits of this kind: the folder's access rules apply.
    if (const std::string reason = WriteAndRename(path, content); !reason.empty()) {
        throw std::runtime_error("cannot write " + PathForMessage(path) + ": " + reason);
    }
}

}  // namespace Tav::Launcher

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>

#include "core/launcher_log.h"

namespace Tav::Launcher {

namespace {

void AppendLine(const std::filesystem::path& file, std::string_view message) {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    std::tm local{};
    local.tm_year = now.wYear - 1900;
    local.tm_mon = now.wMonth - 1;
    local.tm_mday = now.wDay;
    local.tm_hour = now.wHour;
    local.tm_min = now.wMinute;
    local.tm_sec = now.wSecond;
    const std::string line = FormatLogLine(local, message);

    // Append-only access makes every write land at the end of the file, so the lines of two
    // launchers of the same site stay whole; the sharing lets other programs read and write it.
    const HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    // One line is far below the 4 GiB that one WriteFile takes.
    std::string_view rest = line;
    while (!rest.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
            written == 0) {
            break;
        }
        rest.remove_prefix(written);
    }
    ::CloseHandle(handle);
}

}  // namespace

LogSink LaunchLog(std::filesystem::path logFile) {
    return [file = std::move(logFile)](std::string_view message) noexcept {
        // Logging never fails the caller; building the texts can only run out of memory.
        try {
            AppendLine(file, message);
        } catch (...) {
        }
        try {
            // The debugger output: the message and a line feed, no stamp.
            std::string echo(message);
            echo += '\n';
            ::OutputDebugStringA(echo.c_str());
        } catch (...) {
        }
    };
}

std::filesystem::path LocalAppDataFolder() {
    wchar_t* folder = nullptr;
    std::filesystem::path result = ".";
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)) &&
        folder != nullptr && folder[0] != L'\0') {
        result = folder;
    }
    // The shell allocates the text even when the call fails.
    ::CoTaskMemFree(folder);
    return result;
}

}  // namespace Tav::Launcher

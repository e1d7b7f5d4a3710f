#include "app/running_executable_win.h"

#include <windows.h>

#include <string>

namespace Tav::Launcher {

std::filesystem::path RunningExecutable(std::error_code& error) {
    error.clear();
    // Windows paths end at 32767 characters; a buffer that large always holds the whole path.
    constexpr size_t kLongestPath = 32768;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            error.assign(static_cast<int>(::GetLastError()), std::system_category());
            return {};
        }
        // A path that filled the buffer may have been cut.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= kLongestPath) {
            error.assign(ERROR_INSUFFICIENT_BUFFER, std::system_category());
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace Tav::Launcher

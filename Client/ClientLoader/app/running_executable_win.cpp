#include "app/running_executable_win.h"

#include <windows.h>

#include <string>

#include "core/file_links.h"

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
            // The module name is the path the launcher was started by: it may be a short 8.3 name,
            // another letter case or lead through a junction, and the self-update would then name
            // the new file after it. The file's own name, as the system stores it, instead.
            std::error_code ignored;
            std::filesystem::path stored = ResolveLinks(std::filesystem::path(buffer), ignored);
            if (!ignored && !stored.empty()) return stored;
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

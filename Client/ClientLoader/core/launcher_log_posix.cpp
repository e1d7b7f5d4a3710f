#include "core/launcher_log.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/home_folder.h"

namespace Tav::Launcher {

namespace {

// Writes all of `data`, going on after short writes and signals; false on any other failure.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

void AppendLine(const std::filesystem::path& file, std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        local = std::tm{};
    }
    const std::string line = FormatLogLine(local, message);
    // O_APPEND with one write per line keeps the lines of two launchers of the same site whole.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    (void)WriteAll(fd, line);
    ::close(fd);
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
            // The debugger output of the launcher: the message and a line feed, no stamp.
            std::string echo(message);
            echo += '\n';
            (void)WriteAll(STDERR_FILENO, echo);
        } catch (...) {
        }
    };
}

std::filesystem::path LocalAppDataFolder() {
    // The XDG base directory rules: a relative $XDG_DATA_HOME is invalid and ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return data;
    }
    if (const std::filesystem::path home = HomeFolder(); !home.empty()) {
        return home / ".local" / "share";
    }
    return ".";
}

}  // namespace Tav::Launcher

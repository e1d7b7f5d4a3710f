/*
 * Builds the platform-independent parts of the launcher log: the stamped text of one log line, and
 * the chain of paths from a site name to the launcher data folder, its log file and its web view
 * folder. The platform files supply LocalAppDataFolder and the sink that writes the lines. Only
 * WebViewDataFolder touches the disk; the other path functions just compose names.
 */
#include "core/launcher_log.h"

#include <cstdio>
#include <system_error>

namespace Tav::Launcher {

std::string FormatLogLine(const std::tm& localTime, std::string_view message) {
    // 32 bytes hold the stamp even for out-of-range fields: each %u of an int cast to unsigned
    // prints at most 10 digits, and snprintf cuts rather than overruns.
    char stamp[32] = {};
    // Each field gets its printing offset back, so tm_year 125 and tm_mon 2 print as 2025 and 03;
    // a negative field cast to unsigned prints as a large number and is cut at the buffer end.
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ",
                  static_cast<unsigned>(localTime.tm_year + 1900),
                  static_cast<unsigned>(localTime.tm_mon + 1),
                  static_cast<unsigned>(localTime.tm_mday), static_cast<unsigned>(localTime.tm_hour),
                  static_cast<unsigned>(localTime.tm_min), static_cast<unsigned>(localTime.tm_sec));
    std::string line(stamp);
    // Room for the message and the CR LF, so the two appends that follow grow the string at most
    // once.
    line.reserve(line.size() + message.size() + 2);
    line += message;
    line += "\r\n";
    return line;
}

std::string LauncherDataFolderName(std::string_view site) {
    std::string name = "HalvoriaLauncher";
    // Only "" and "pro01" count as the live service, and the comparison is case-sensitive, so
    // "PRO01" gets a folder of its own.
    if (!site.empty() && site != "pro01") {
        name += ' ';
        name += site;
    }
    return name;
}

std::filesystem::path LauncherDataFolder(std::string_view site) {
    return LocalAppDataFolder() / LauncherDataFolderName(site);
}

std::filesystem::path LauncherLogFile(std::string_view site) {
    return LauncherDataFolder(site) / "launcher.log";
}

std::filesystem::path WebViewDataFolder(std::string_view site) {
    std::filesystem::path folder = LauncherDataFolder(site) / "WebView2";
    std::error_code ignored;
    // The error_code overload keeps create_directories from throwing; a folder that already exists
    // is no failure.
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

}  // namespace Tav::Launcher

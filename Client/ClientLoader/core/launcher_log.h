// The launcher log and the launcher data folder.
//
// The log is a sink of one-line UTF-8 messages: each line is appended to "launcher.log" with a
// local time stamp ("2025-03-02 09:05:03 message" and CR LF) and echoed, without the stamp, to the
// debugger output (standard error here). The file is opened and closed for every line, so another
// program may read or delete it while the launcher runs and nothing is lost when the launcher is
// killed. The launcher never reads, truncates or rotates it.
//
// The launcher data folder is the user's local application data folder ($XDG_DATA_HOME, by
// default ~/.local/share, here) followed by "HalvoriaLauncher", or, for a site other than the live
// service, "HalvoriaLauncher <site>"; it keeps the data of different server environments apart.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace Tav::Launcher {

// Takes one message. Never throws and never reports an error.
using LogSink = std::function<void(std::string_view message)>;

// The sink that writes to the log file at `logFile`. The sink owns a copy of the path and may be
// copied or moved. A line that cannot be written is dropped from the file; the echo still happens.
// Threads: call it from one thread at a time (the UI thread); it takes no lock, and several
// launchers may append to the same file at once, line by line.
[[nodiscard]] LogSink LaunchLog(std::filesystem::path logFile);

// One line of the log file as it lies on disk: "YYYY-MM-DD hh:mm:ss ", the message bytes
// unchanged, CR LF. `localTime` is a broken-down local time (years since 1900, months from 0).
[[nodiscard]] std::string FormatLogLine(const std::tm& localTime, std::string_view message);

// The user's local application data folder; "." when the system names none.
[[nodiscard]] std::filesystem::path LocalAppDataFolder();

// "HalvoriaLauncher" for the live service (site "" or "pro01"), else "HalvoriaLauncher <site>".
[[nodiscard]] std::string LauncherDataFolderName(std::string_view site);

// LocalAppDataFolder() / LauncherDataFolderName(site). Does not create it.
[[nodiscard]] std::filesystem::path LauncherDataFolder(std::string_view site);

// The launcher data folder of `site`, then "launcher.log".
[[nodiscard]] std::filesystem::path LauncherLogFile(std::string_view site);

// The launcher data folder of `site`, then "WebView2". Creates that folder with all missing
// parents, so the data folder exists before the first log line; a failure to create it is ignored
// (the web view reports its own failure).
[[nodiscard]] std::filesystem::path WebViewDataFolder(std::string_view site);

}  // namespace Tav::Launcher

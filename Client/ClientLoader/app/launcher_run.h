// Run: builds every component of the launcher, wires them to the LauncherController, runs the
// main loop until the run ends and turns the way it ended into the process exit code.
//
// When a display can be opened the launcher window shows the page and the run lasts until the
// window is gone (closed by the player, by the play mode's outcome, or after a failure: exit 1 for
// the window's fatal error, 5 for a web view that could not start). Without a display play mode
// ("--play") runs headless; any other run says on standard error that the window is not available
// and ends with 5. SIGINT and SIGTERM end the run as closing the window would: the components stop
// their workers (partial downloads stay for the next run); the exit code is 0, or in play mode
// kExitStopped unless the play mode had its outcome first.
//
// With a launcher-releases location the launcher updates itself: a newer release is downloaded,
// verified, swapped in and started with the given arguments; once the new launcher confirms its
// start (without a window: when it has shown its first view), this run ends: with 0, or in play
// mode with the new launcher's exit code once it has ended (SIGINT and SIGTERM are passed on to
// it meanwhile). Every outcome of the launcher's own update is written to the log.
//
// On Windows (launcher_run_win.cpp) the window is WebViewWindow on the thread's Windows message
// loop, with the same exit codes (1 for a window that cannot be created); with "--play", a window
// or web view that cannot be created lets the run go on without the page, pumped by a
// message-only window, and end with the play mode's exit code. A build without the WebView2 SDK
// has no window: with "--play" it runs headless; without it the error box says so and the run
// ends with 5.
//
// Threads: call on the main thread, once at a time; it runs the GLib default main context (GTK's
// main loop when there is a window), on Windows the thread's message loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/launcher_options.h"

namespace Tav::Launcher {

// Process exit codes besides the play mode's (app/play_mode.h).
inline constexpr int kExitFatal = 1;
// A play-mode run that SIGINT or SIGTERM ended before its outcome.
inline constexpr int kExitStopped = 1;
inline constexpr int kExitNoWindow = 5;

// The controller's intervals. The launcher runs with these values; tests shorten them so that
// a maintenance period can end within a test.
struct RunTimings {
    std::chrono::milliseconds readyRecheckInterval{60000};
    std::chrono::milliseconds retryBaseDelay{5000};
    std::chrono::milliseconds retryMaxDelay{120000};
    std::chrono::milliseconds gameRunningCheckInterval{1800000};
};

// `site` is the site name the options were completed for ("" for the live service).
// `givenArguments` is the command line as given, without the program name and without the site's
// defaults: a launcher that replaces itself restarts with them, so the new one completes them
// from its own site.txt. Throws the standard exceptions of construction failures (the entry point
// shows them and ends with 1).
[[nodiscard]] int Run(const LauncherOptions& options, const std::string& site,
                      const std::vector<std::string>& givenArguments,
                      const RunTimings& timings = {});

// Why the launcher cannot replace itself in `folder` (its executable's folder), or "" when it can:
// a folder the user may not write to, as /usr/bin for a launcher installed by a package, is left
// to the package manager and the run goes on without self-update.
[[nodiscard]] std::string SelfUpdateFolderProblem(const std::filesystem::path& folder);

}  // namespace Tav::Launcher

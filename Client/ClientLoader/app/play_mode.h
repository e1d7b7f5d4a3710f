// PlayMode: the unattended mode ("--play"), one decision per view the controller shows.
//
// It requests Play as soon as the launcher offers it and turns the way the run went into the
// process exit code: 2 when the update failed, 3 when the router could not be reached, 4 when
// Play was requested but the launcher came back to ready with an error, 0 once the game has run
// and the launcher is ready again. A maintenance period offers no Play, so the mode waits.
//
// ViewJournal: writes what an unattended run would otherwise never tell anyone to the launcher
// log: each change of phase (with the versions and the maintenance flag) and each message the
// page would show.
//
// Threads: UI thread only, called from the view callable.
#pragma once

#include <optional>
#include <string>

#include "core/launcher_log.h"
#include "core/launcher_view.h"

namespace Tav::Launcher {

// Process exit codes of the play mode.
inline constexpr int kExitPatchFailed = 2;
inline constexpr int kExitRouterUnreachable = 3;
inline constexpr int kExitLaunchFailed = 4;

class PlayMode {
public:
    struct Step {
        std::optional<int> finish;  // end the run with this exit code
        bool requestPlay = false;   // post PlayRequested for the controller
    };

    [[nodiscard]] Step OnView(const LauncherView& view);

private:
    bool playRequested_ = false;
    bool gameWasRunning_ = false;
};

class ViewJournal {
public:
    explicit ViewJournal(LogSink log) : log_(std::move(log)) {}

    void Record(const LauncherView& view);

private:
    LogSink log_;
    std::optional<std::string> lastState_;
    std::string lastError_;
};

}  // namespace Tav::Launcher

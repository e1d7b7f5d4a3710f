// PlayMode: the unattended mode ("--play"), one decision per view the controller shows.
//
// It requests Play as soon as the launcher offers it and turns the way the run went into the
// process exit code: 2 when the update failed, 3 when the router could not be reached, 4 when
// Play was requested but the launcher came back to ready with an error, 0 once the game has run
// and the launcher is ready again. A maintenance period offers no Play, so the mode waits.
//
// ViewJournal: writes what an unattended run would otherwise never tell anyone to the launcher
// log: each change of phase (with the versions and the maintenance flag), each message the page
// would show, and each outcome of the launcher's own update, which no view shows (a failed check
// is silent in the controller). JournaledSelfUpdater feeds it those outcomes on their way from
// the self-updater to the controller.
//
// Threads: UI thread only, called from the view callable and from the self-updater's deliveries.
#pragma once

#include <optional>
#include <string>

#include "core/component_interfaces.h"
#include "core/launcher_event.h"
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

    // A self-update event the controller receives, with its message. "Not needed" says nothing:
    // it is the outcome of nearly every run.
    void RecordSelfUpdate(const LauncherEvent& event);
    // The staged launcher is about to be swapped in and started.
    void RecordSelfUpdateRestart();

private:
    LogSink log_;
    std::optional<std::string> lastState_;
    std::string lastError_;
    std::string stagedVersion_;  // of the last SelfUpdateReady
};

// An ISelfUpdater that hands every event of the wrapped one to the journal before the sink given
// to Check or Apply (the controller) receives it.
class JournaledSelfUpdater final : public ISelfUpdater, private IEventSink {
public:
    // Both must outlive this, and `updater` must be destroyed first.
    JournaledSelfUpdater(ISelfUpdater& updater, ViewJournal& journal)
        : updater_(updater), journal_(journal) {}

    void Check(IEventSink& sink) override;
    void Apply(IEventSink& sink) override;

private:
    void OnEvent(const LauncherEvent& event) override;

    ISelfUpdater& updater_;
    ViewJournal& journal_;
    IEventSink* sink_ = nullptr;
};

}  // namespace Tav::Launcher

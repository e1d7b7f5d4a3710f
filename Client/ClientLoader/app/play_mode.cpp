/*
 * PlayMode turns each view into at most one exit code or one Play request, with two flags carried
 * between views. ViewJournal logs a state line or message only when it differs from the last one
 * logged. JournaledSelfUpdater puts itself between the wrapped updater and the caller's sink,
 * journaling each event before passing it on.
 */
#include "app/play_mode.h"

#include <variant>

namespace Tav::Launcher {

// Failures win over everything else. After that, ready ends the run only if the game has run (exit
// 0) or if Play was requested and an error is showing (exit 4). For example, the views gameRunning
// and then ready give finish 0.
PlayMode::Step PlayMode::OnView(const LauncherView& view) {
    Step step;
    if (view.phase == Phase::gameRunning) {
        gameWasRunning_ = true;
    }
    if (view.phase == Phase::patchFailed) {
        step.finish = kExitPatchFailed;
        return step;
    }
    if (view.phase == Phase::routerUnreachable) {
        step.finish = kExitRouterUnreachable;
        return step;
    }
    if (view.phase == Phase::ready) {
        if (gameWasRunning_) {
            step.finish = 0;
            return step;
        }
        if (playRequested_ && !view.error.empty()) {
            step.finish = kExitLaunchFailed;
            return step;
        }
    }
    // Every view that offers Play before the game has run sets requestPlay again.
    if (view.canPlay && !gameWasRunning_) {
        playRequested_ = true;
        step.requestPlay = true;
    }
    return step;
}

void ViewJournal::Record(const LauncherView& view) {
    // The versions and the maintenance flag ride along with the phase: together they say why
    // the launcher is where it is. Progress is left out: it changes many times a second.
    std::string state = std::string("Launcher phase: ") + PhaseName(view.phase);
    if (!view.installedVersion.empty()) {
        state += ", installed " + view.installedVersion;
    }
    if (!view.requiredVersion.empty()) {
        state += ", required " + view.requiredVersion;
    }
    if (view.maintenance) {
        state += ", maintenance";
    }
    if (!view.repairStatus.empty()) {
        state += ", repair " + view.repairStatus;
    }
    // lastState_ starts empty, so the first view is always logged.
    if (state != lastState_) {
        log_(state);
        lastState_ = std::move(state);
    }
    // Clearing the error updates lastError_ without logging, so a later return of the same message
    // is logged again.
    if (view.error != lastError_) {
        if (!view.error.empty()) {
            log_("Launcher message: " + view.error);
        }
        lastError_ = view.error;
    }
}

void ViewJournal::RecordSelfUpdate(const LauncherEvent& event) {
    if (const auto* ready = std::get_if<Events::SelfUpdateReady>(&event)) {
        stagedVersion_ = ready->version;
        log_("Launcher update found: " + ready->version + " is downloaded and verified");
    } else if (const auto* checkFailed = std::get_if<Events::SelfUpdateCheckFailed>(&event)) {
        log_("Launcher update check failed: " + checkFailed->message);
    } else if (const auto* failed = std::get_if<Events::SelfUpdateFailed>(&event)) {
        log_("Launcher update failed: " + failed->message);
    }
}

void ViewJournal::RecordSelfUpdateRestart() {
    log_("Launcher update: restarting into " +
         (stagedVersion_.empty() ? std::string("the staged launcher") : stagedVersion_));
}

// The sink is stored before the updater runs, so any event it delivers during Check already
// reaches it.
void JournaledSelfUpdater::Check(IEventSink& sink) {
    sink_ = &sink;
    updater_.Check(*this);
}

void JournaledSelfUpdater::Apply(IEventSink& sink) {
    sink_ = &sink;
    journal_.RecordSelfUpdateRestart();
    updater_.Apply(*this);
}

void JournaledSelfUpdater::OnEvent(const LauncherEvent& event) {
    journal_.RecordSelfUpdate(event);
    // Events that arrive before Check or Apply has set a sink are only journaled.
    if (sink_ != nullptr) {
        sink_->OnEvent(event);
    }
}

}  // namespace Tav::Launcher

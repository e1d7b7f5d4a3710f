/*
 * A pure transition function, Advance, takes a copy of ControllerState and one event, and returns
 * the new state together with the commands that event calls for. MakeView reduces a state to what
 * the window shows. LauncherController owns the live state and feeds events through Advance one at
 * a time. It shows the view and then runs each command against its components, which report back
 * by calling OnEvent. Router checks carry ids, so that only the awaited answer counts. A launcher
 * update that arrives while patching or playing waits in selfUpdatePending until a restart-safe
 * phase is reached.
 */
#include "core/launcher_controller.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace Tav::Launcher {

namespace {

using std::chrono::milliseconds;

// A state without settings reads default-constructed ones. LauncherController always points
// state.settings at its own copy.
const ControllerSettings& SettingsOf(const ControllerState& state) {
    static const ControllerSettings defaults;
    return state.settings != nullptr ? *state.settings : defaults;
}

// An unknown version becomes empty text rather than a failure, for messages and the view alike.
std::string VersionText(const std::optional<BuildVersion>& version) {
    return version ? ToString(*version) : std::string();
}

bool IsOneOf(Phase phase, std::initializer_list<Phase> phases) {
    return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

// The phases in which a staged launcher update may restart the launcher at once: nothing is
// being written to the game folder and no game is starting or running.
bool IsRestartSafe(Phase phase) {
    // Patching, launching and gameRunning defer a restart through selfUpdatePending. Idle and
    // restartingForSelfUpdate are in neither list, so SelfUpdateReady does nothing there.
    return IsOneOf(phase, {Phase::checkingSelfUpdate, Phase::checkingRouter,
                           Phase::routerUnreachable, Phase::patchFailed, Phase::ready,
                           Phase::confirmingLaunch});
}

void StartRouterCheck(ControllerState& state) {
    // Setting pendingCheckId to the newest id below makes the answer to every earlier check fail
    // AwaitsRouter.
    state.lastCheckId += 1;
    // 0 never names a check, so that a default-constructed result can never match.
    if (state.lastCheckId == 0) {
        state.lastCheckId = 1;
    }
    state.pendingCheckId = state.lastCheckId;
    state.commands.emplace_back(Commands::CheckRouter{state.lastCheckId});
}

void RestartForSelfUpdate(ControllerState& state) {
    // pendingCheckId is reset and the phase leaves the router-waiting set, so an answer still in
    // flight is dropped.
    state.selfUpdatePending = false;
    state.pendingCheckId.reset();
    state.phase = Phase::restartingForSelfUpdate;
    // The restart replaces whatever this event asked for: the new launcher starts afresh.
    state.commands.clear();
    // For example, OnPatchSucceeded queues CheckRouter, and RestartIfPending then replaces it with
    // ApplySelfUpdate alone.
    state.commands.emplace_back(Commands::ApplySelfUpdate{});
}

void RestartIfPending(ControllerState& state) {
    if (state.selfUpdatePending && IsRestartSafe(state.phase)) {
        RestartForSelfUpdate(state);
    }
}

// Doubles from the base delay per failure after the first, capped at the maximum.
milliseconds RetryDelay(const ControllerState& state) {
    const ControllerSettings& settings = SettingsOf(state);
    const milliseconds max = settings.retryMaxDelay;
    milliseconds delay = settings.retryBaseDelay;
    // With a base of 1000 ms, a maximum of 30000 ms and 4 failures, the loop runs for i = 1..3 and
    // gives 2000, 4000 and then 8000. With 0 or 1 failures the base is used as it is.
    for (int32_t i = 1; i < state.routerFailures; ++i) {
        // A zero or negative base would never grow, so the loop stops early.
        if (delay >= max || delay <= milliseconds{0}) {
            break;
        }
        // Jumping straight to max once the delay passes half of it means doubling never overshoots
        // max or overflows.
        delay = delay > max / 2 ? max : delay * 2;
    }
    // This also caps a base that is already above max.
    return std::min(delay, max);
}

void ArmTimer(ControllerState& state, milliseconds delay) {
    state.commands.emplace_back(Commands::ArmTimer{delay});
}

void OnRouterAnswered(ControllerState& state, const Events::RouterAnswered& answer) {
    const ControllerSettings& settings = SettingsOf(state);
    state.pendingCheckId.reset();
    // One answer clears the backoff, so the next unreachable router starts again from the base
    // delay.
    state.routerFailures = 0;
    state.requiredVersion = answer.requiredVersion;
    state.maintenance = answer.maintenance;

    if (!state.repairMode && state.installedVersion == state.requiredVersion) {
        // A maintenance flag that arrives with the confirming answer cancels the launch. Outside
        // confirmingLaunch, matching versions simply settle at ready, with a recheck timer.
        if (state.phase != Phase::confirmingLaunch || state.maintenance) {
            state.phase = Phase::ready;
            ArmTimer(state, settings.readyRecheckInterval);
            return;
        }
        // GameArguments refuses only a login address that contains a double quote.
        std::optional<std::string> arguments = GameArguments(settings);
        if (arguments) {
            state.phase = Phase::launching;
            state.commands.emplace_back(Commands::LaunchGame{std::move(*arguments)});
        } else {
            state.message = "The login address cannot be passed to the game.";
            state.phase = Phase::ready;
            ArmTimer(state, settings.readyRecheckInterval);
        }
        return;
    }

    state.phase = Phase::patching;
    // The progress fields from any earlier patch are cleared. progressVerifying starts true for a
    // repair, so the view reads "verifying" until the first progress event.
    state.progressDone = 0;
    state.progressTotal = 0;
    state.progressVerifying = state.repairMode;
    state.progressSpeed.reset();
    state.progressLeft.reset();
    state.progressComparing = false;
    state.repairComplete = false;
    state.message.clear();
    state.commands.emplace_back(Commands::Patch{*state.requiredVersion, state.repairMode});
}

void OnPatchSucceeded(ControllerState& state, const Events::PatchSucceeded& result) {
    state.installedVersion = result.installedVersion;
    if (state.requiredVersion == state.installedVersion) {
        // repairComplete keeps the fact that this was a repair, so the view can show "complete"
        // once the router check has returned to ready.
        state.repairComplete = state.repairMode;
        state.repairMode = false;
        // Every successful patch is followed by one more router check before Play is offered.
        state.phase = Phase::checkingRouter;
        StartRouterCheck(state);
    } else {
        // For example, required 1.2 and installed 1.1 give "The update ended at 1.1 instead of
        // 1.2.", using ToString's wording.
        state.message = "The update ended at " + ToString(result.installedVersion) +
                        " instead of " + VersionText(state.requiredVersion) + ".";
        state.phase = Phase::patchFailed;
    }
    // Both checkingRouter and patchFailed are restart-safe, so a pending update restarts here and
    // drops the CheckRouter just queued.
    RestartIfPending(state);
}

// One overload per event; each applies the event's row of the transition table.
struct Transition {
    // This refers to the copy inside Advance, not to the controller's state_.
    ControllerState& state;

    void operator()(const Events::Started& e) {
        // Only the first Started acts; any later one is ignored.
        if (state.phase != Phase::idle) {
            return;
        }
        state.phase = Phase::checkingSelfUpdate;
        state.installedVersion = e.installedVersion;
        state.commands.emplace_back(Commands::CheckSelfUpdate{});
    }

    void operator()(const Events::SelfUpdateReady&) {
        if (IsRestartSafe(state.phase)) {
            RestartForSelfUpdate(state);
        } else if (IsOneOf(state.phase, {Phase::patching, Phase::launching, Phase::gameRunning})) {
            // In every other phase the event is dropped; no flag is set.
            state.selfUpdatePending = true;
        }
    }

    void operator()(const Events::SelfUpdateNotNeeded&) { OnSelfUpdateChecked(); }

    // A failed launcher-update check is silent: the game can still be played.
    void operator()(const Events::SelfUpdateCheckFailed&) { OnSelfUpdateChecked(); }

    void operator()(const Events::SelfUpdateFailed& e) {
        // The failure message is reported only while a restart was under way. The launcher then
        // carries on with the game as it is.
        if (state.phase != Phase::restartingForSelfUpdate) {
            return;
        }
        state.message = e.message;
        state.phase = Phase::checkingRouter;
        StartRouterCheck(state);
    }

    void operator()(const Events::RouterAnswered& e) {
        if (AwaitsRouter(e.checkId)) {
            OnRouterAnswered(state, e);
        }
    }

    void operator()(const Events::RouterUnreachable& e) {
        if (!AwaitsRouter(e.checkId)) {
            return;
        }
        state.pendingCheckId.reset();
        // The count saturates at the int32_t maximum instead of overflowing, and RetryDelay is
        // already capped by then.
        if (state.routerFailures < std::numeric_limits<int32_t>::max()) {
            state.routerFailures += 1;
        }
        // An unreachable router says nothing about maintenance, so a flag from an earlier answer
        // would otherwise block Play.
        state.maintenance = false;
        state.phase = Phase::routerUnreachable;
        ArmTimer(state, RetryDelay(state));
    }

    void operator()(const Events::PatchProgress& e) {
        // Progress that arrives after a failure or success is ignored and cannot overwrite the
        // final view.
        if (state.phase != Phase::patching) {
            return;
        }
        state.progressDone = e.doneBytes;
        state.progressTotal = e.totalBytes;
        state.progressVerifying = e.verifying;
        state.progressSpeed = e.bytesPerSecond;
        state.progressLeft = e.secondsLeft;
        state.progressComparing = e.comparing;
    }

    void operator()(const Events::PatchSucceeded& e) {
        if (state.phase == Phase::patching) {
            OnPatchSucceeded(state, e);
        }
    }

    void operator()(const Events::PatchFailed& e) {
        if (state.phase != Phase::patching) {
            return;
        }
        state.message = e.message;
        state.phase = Phase::patchFailed;
        // patchFailed is restart-safe, so this does what RestartIfPending would do.
        if (state.selfUpdatePending) {
            RestartForSelfUpdate(state);
        }
    }

    void operator()(const Events::TimerFired&) {
        const ControllerSettings& settings = SettingsOf(state);
        // A timer that fires in any phase other than these three does nothing, for example one
        // armed in ready after the phase has moved on.
        switch (state.phase) {
            case Phase::routerUnreachable:
                state.phase = Phase::checkingRouter;
                StartRouterCheck(state);
                break;
            case Phase::ready:
                // The phase stays ready, and AwaitsRouter accepts ready, so the answer lands here
                // and re-arms readyRecheckInterval.
                StartRouterCheck(state);
                state.commands.emplace_back(Commands::CheckSelfUpdate{});
                break;
            case Phase::gameRunning:
                // Once an update is pending there is nothing new to learn, but the timer keeps
                // running while the game runs.
                if (!state.selfUpdatePending) {
                    state.commands.emplace_back(Commands::CheckSelfUpdate{});
                }
                ArmTimer(state, settings.gameRunningCheckInterval);
                break;
            default:
                break;
        }
    }

    void operator()(const Events::PlayRequested&) {
        // This is the same guard as canPlay in MakeView. The launch itself waits for a fresh
        // router answer in confirmingLaunch.
        if (state.phase != Phase::ready || state.maintenance) {
            return;
        }
        state.message.clear();
        state.repairComplete = false;
        state.phase = Phase::confirmingLaunch;
        StartRouterCheck(state);
    }

    void operator()(const Events::RetryPatchRequested&) {
        if (state.phase != Phase::patchFailed) {
            return;
        }
        // The router is asked again rather than patching straight away, because the required
        // version may have changed since the failure.
        state.phase = Phase::checkingRouter;
        StartRouterCheck(state);
    }

    void operator()(const Events::RepairRequested&) {
        // This is the same guard as canRepair in MakeView.
        if (state.phase != Phase::ready || !state.installedVersion || !state.requiredVersion) {
            return;
        }
        state.repairMode = true;
        state.repairComplete = false;
        state.message.clear();
        state.phase = Phase::checkingRouter;
        StartRouterCheck(state);
    }

    void operator()(const Events::GameStarted&) {
        if (state.phase != Phase::launching) {
            return;
        }
        state.phase = Phase::gameRunning;
        // This timer drives the periodic self-update checks in the gameRunning case of TimerFired.
        ArmTimer(state, SettingsOf(state).gameRunningCheckInterval);
    }

    void operator()(const Events::LaunchFailed& e) {
        if (state.phase != Phase::launching) {
            return;
        }
        state.message = e.message;
        state.phase = Phase::ready;
        ArmTimer(state, SettingsOf(state).readyRecheckInterval);
        // ready is restart-safe, so an update deferred during launching applies now.
        RestartIfPending(state);
    }

    void operator()(const Events::GameExited&) {
        if (state.phase != Phase::gameRunning) {
            return;
        }
        state.phase = Phase::checkingRouter;
        StartRouterCheck(state);
        // The router check is queued first, so that a pending restart then clears it and leaves
        // ApplySelfUpdate alone.
        RestartIfPending(state);
    }

private:
    void OnSelfUpdateChecked() {
        if (state.phase != Phase::checkingSelfUpdate) {
            return;
        }
        state.phase = Phase::checkingRouter;
        StartRouterCheck(state);
    }

    // Router results count only in the phases that wait for one, and only for the check whose
    // answer is awaited: a late answer to an abandoned check must not decide anything.
    [[nodiscard]] bool AwaitsRouter(uint64_t checkId) const {
        // pendingCheckId is empty after any answer, so a second answer to the same id fails too.
        return IsOneOf(state.phase, {Phase::checkingRouter, Phase::ready, Phase::confirmingLaunch}) &&
               state.pendingCheckId == checkId;
    }
};

// An address with any of these characters is wrapped in quotes so that it reaches the game as
// one whole switch value.
bool NeedsQuotes(const std::string& text) {
    // An empty address becomes "" in quotes, so the switch still carries a value.
    return text.empty() || text.find_first_of(",) \t\r\n") != std::string::npos;
}

}  // namespace

ControllerState Advance(ControllerState state, const LauncherEvent& event) {
    // Commands from the previous event are dropped, so the list holds only what this event asks
    // for.
    state.commands.clear();
    std::visit(Transition{state}, event);
    return state;
}

LauncherView MakeView(const ControllerState& state) {
    LauncherView view;
    view.phase = state.phase;
    view.canPlay = state.phase == Phase::ready && !state.maintenance;
    view.canRetryPatch = state.phase == Phase::patchFailed;
    view.canRepair = state.phase == Phase::ready && state.installedVersion.has_value() &&
                     state.requiredVersion.has_value();
    // A repair shows "verifying" or "repairing" while patching and "failed" at patchFailed.
    // repairComplete shows "complete" only at ready, and PlayRequested or RepairRequested clears
    // it.
    if (state.repairMode && state.phase == Phase::patching) {
        view.repairStatus = state.progressVerifying ? "verifying" : "repairing";
    } else if (state.repairMode && state.phase == Phase::patchFailed) {
        view.repairStatus = "failed";
    } else if (state.repairComplete && state.phase == Phase::ready) {
        view.repairStatus = "complete";
    }
    view.maintenance = state.maintenance;
    // A total of zero means no progress has arrived yet, and it also avoids dividing by zero. The
    // clamp holds the fraction at 1.0 if done ever exceeds total.
    if (state.phase == Phase::patching && state.progressTotal > 0) {
        const double fraction =
            static_cast<double>(state.progressDone) / static_cast<double>(state.progressTotal);
        view.patchFraction = std::clamp(fraction, 0.0, 1.0);
        view.patchDoneBytes = state.progressDone;
        view.patchTotalBytes = state.progressTotal;
        view.bytesPerSecond = state.progressSpeed;
        view.secondsLeft = state.progressLeft;
        view.comparing = state.progressComparing;
    }
    view.installedVersion = VersionText(state.installedVersion);
    view.requiredVersion = VersionText(state.requiredVersion);
    view.error = state.message;
    return view;
}

std::string GameSwitches(const ClientOptions& options) {
    // For example, windowMode and safeMode give "-windowed -TavSafeMode".
    std::string switches = options.windowMode ? "-windowed" : "-fullscreen";
    if (options.safeMode) {
        switches += " -TavSafeMode";
    }
    if (options.graphicsDetectPending) {
        switches += " -TavGraphicsDetect";
    }
    return switches;
}

std::optional<std::string> GameArguments(const ControllerSettings& settings) {
    const std::string& url = settings.loginUrl;
    if (url.find('"') != std::string::npos) {
        return std::nullopt;
    }
    std::string arguments = "-TavLoginUrl=";
    if (NeedsQuotes(url)) {
        // Inside quotes, backslashes right before the closing quote would escape it under the
        // Windows command-line rules and swallow the following arguments; doubling them makes
        // the game receive the address unchanged.
        const size_t trailing = url.size() - (url.find_last_not_of('\\') + 1);
        arguments += '"';
        arguments += url;
        arguments.append(trailing, '\\');
        arguments += '"';
    } else {
        arguments += url;
    }
    for (const std::string& argument : settings.gameArguments) {
        arguments += ' ';
        arguments += argument;
    }
    return arguments;
}

LauncherController::LauncherController(ControllerSettings settings,
                                       ControllerComponents components)
    : settings_(std::move(settings)), components_(components) {
    // SettingsOf then reads this controller's settings_ for every transition.
    state_.settings = &settings_;
}

void LauncherController::OnEvent(const LauncherEvent& event) {
    // Events are handled in the order they arrive, including those posted while commands run.
    queue_.push_back(event);
    if (dispatching_) {
        // A component delivered this from inside a command; the loop further up the stack
        // handles it once the current event's commands have all run.
        return;
    }
    dispatching_ = true;
    // Cleared even if a component throws, so that later events are still handled.
    struct ClearOnExit {
        bool& flag;
        ~ClearOnExit() { flag = false; }
    } clear{dispatching_};
    while (!queue_.empty()) {
        LauncherEvent next = std::move(queue_.front());
        queue_.pop_front();
        Handle(next);
    }
}

void LauncherController::Handle(const LauncherEvent& event) {
    state_ = Advance(std::move(state_), event);

    const bool started = std::holds_alternative<Events::GameStarted>(event);
    // detectAtLaunch_ is set by LaunchGame in Execute. Once the game has started with detection
    // requested, the stored flag is cleared, so detection is asked for at one successful launch
    // only.
    if (started && detectAtLaunch_ && components_.clientSettings != nullptr) {
        components_.clientSettings->SetGraphicsDetectPending(false);
    }
    if (started || std::holds_alternative<Events::LaunchFailed>(event)) {
        detectAtLaunch_ = false;
    }

    // The view is shown before any command runs, so the window already shows the new phase when a
    // component starts working.
    components_.view.Show(MakeView(state_));

    // A copy: the list belongs to the state, and the commands run in the order Advance gave.
    const std::vector<LauncherCommand> commands = state_.commands;
    for (const LauncherCommand& command : commands) {
        Execute(command);
    }
}

void LauncherController::Execute(const LauncherCommand& command) {
    std::visit(
        [this](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Commands::CheckSelfUpdate>) {
                components_.selfUpdater.Check(*this);
            } else if constexpr (std::is_same_v<C, Commands::ApplySelfUpdate>) {
                components_.selfUpdater.Apply(*this);
            } else if constexpr (std::is_same_v<C, Commands::CheckRouter>) {
                components_.routerClient.Check(c.checkId, *this);
            } else if constexpr (std::is_same_v<C, Commands::ArmTimer>) {
                // The delay is passed as a plain count of milliseconds.
                components_.clock.StartTimer(c.delay.count(), *this);
            } else if constexpr (std::is_same_v<C, Commands::Patch>) {
                if (c.repair) {
                    components_.contentPatcher.Repair(c.target, *this);
                } else {
                    components_.contentPatcher.Update(c.target, *this);
                }
            } else if constexpr (std::is_same_v<C, Commands::LaunchGame>) {
                // Without client settings, the game gets only the login and configured arguments,
                // with no window or safe-mode switches.
                if (components_.clientSettings == nullptr) {
                    components_.processLauncher.Launch(c.arguments, *this);
                    return;
                }
                // The options are read again at every launch. For example, "-TavLoginUrl=x" with
                // windowMode set becomes "-TavLoginUrl=x -windowed".
                const ClientOptions options = components_.clientSettings->Load();
                detectAtLaunch_ = options.graphicsDetectPending;
                components_.processLauncher.Launch(c.arguments + " " + GameSwitches(options),
                                                   *this);
            }
        },
        command);
}

}  // namespace Tav::Launcher

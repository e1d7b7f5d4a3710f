// LauncherController: the launcher's state machine.
//
// It decides, one event at a time, what the launcher does next: look for a newer launcher, ask
// the router which build is required, patch the game to it, wait for the player, start the game,
// watch it, and retry or restart where needed. It owns no threads and does no I/O of its own:
// everything reaches it as a LauncherEvent and everything it wants done leaves it as a
// LauncherCommand that it executes by calling one of its components.
//
// Three pieces:
//   - Advance: (state, event) -> next state, including the commands the event calls for. Pure.
//   - MakeView: state -> the LauncherView the page shows. Pure.
//   - LauncherController: holds the state, feeds events through Advance, shows the view after
//     every event and executes the commands; events that components deliver directly from inside
//     a command are queued and handled after the current event.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/build_version.h"
#include "core/component_interfaces.h"
#include "core/launcher_event.h"
#include "core/launcher_types.h"
#include "core/launcher_view.h"

namespace Tav::Launcher {

// Fixed at construction. The defaults are the values the launcher runs with; the composition
// passes the login address and the extra game arguments from the start-up options.
struct ControllerSettings {
    std::string loginUrl;                    // handed to the game as -TavLoginUrl
    std::vector<std::string> gameArguments;  // appended to the game's arguments unchanged
    std::chrono::milliseconds readyRecheckInterval{60000};        // router re-check while ready
    std::chrono::milliseconds retryBaseDelay{5000};               // first retry after a failure
    std::chrono::milliseconds retryMaxDelay{120000};              // cap of the growing retry delay
    std::chrono::milliseconds gameRunningCheckInterval{1800000};  // launcher-update look, in game
};

// What the controller asks its components to do. The alternative index is the tag; alternatives
// only ever grow at the end.
namespace Commands {

// 0. ISelfUpdater::Check.
struct CheckSelfUpdate {
    friend bool operator==(const CheckSelfUpdate&, const CheckSelfUpdate&) = default;
};
// 1. ISelfUpdater::Apply: install the staged launcher and restart.
struct ApplySelfUpdate {
    friend bool operator==(const ApplySelfUpdate&, const ApplySelfUpdate&) = default;
};
// 2. IRouterClient::Check with this id.
struct CheckRouter {
    uint64_t checkId = 0;
    friend bool operator==(const CheckRouter&, const CheckRouter&) = default;
};
// 3. IClock::StartTimer: arm (or re-arm) the controller's single timer.
struct ArmTimer {
    std::chrono::milliseconds delay{0};
    friend bool operator==(const ArmTimer&, const ArmTimer&) = default;
};
// 4. IContentPatcher::Repair when `repair`, else IContentPatcher::Update, to `target`.
struct Patch {
    BuildVersion target;
    bool repair = false;
    friend bool operator==(const Patch&, const Patch&) = default;
};
// 5. IProcessLauncher::Launch with these arguments followed by the switches of the game's
//    options (see LauncherController).
struct LaunchGame {
    std::string arguments;
    friend bool operator==(const LaunchGame&, const LaunchGame&) = default;
};

}  // namespace Commands

using LauncherCommand =
    std::variant<Commands::CheckSelfUpdate, Commands::ApplySelfUpdate, Commands::CheckRouter,
                 Commands::ArmTimer, Commands::Patch, Commands::LaunchGame>;

// The controller's whole state, a plain value. Default-constructed it is the initial state:
// phase idle, everything else zero, false, empty or absent.
struct ControllerState {
    Phase phase = Phase::idle;
    std::optional<BuildVersion> installedVersion{};  // the build in the game folder, when known
    std::optional<BuildVersion> requiredVersion{};  // the build the router last required
    bool maintenance = false;                      // the router last said: maintenance
    bool selfUpdatePending = false;  // a staged launcher update waits for a safe moment
    bool repairMode = false;         // the current or last patch run verifies and repairs
    bool repairComplete = false;     // a repair has just finished successfully
    int32_t routerFailures = 0;      // router checks that failed in a row
    uint64_t lastCheckId = 0;        // the id of the last router check started
    std::optional<uint64_t> pendingCheckId{};  // the router check whose answer is awaited
    uint64_t progressDone = 0;               // last patch progress, bytes
    uint64_t progressTotal = 0;
    bool progressVerifying = false;  // last progress came from the verifying stage
    std::optional<uint64_t> progressSpeed{};  // last progress: bytes received per second
    std::optional<uint64_t> progressLeft{};   // last progress: seconds left
    bool progressComparing = false;  // last progress came from comparing installed files
    std::string message{};           // for the player; empty when none
    std::vector<LauncherCommand> commands{};  // what the last event calls for
    // The settings Advance reads; not owned and must outlive the state. When null, a
    // default-constructed ControllerSettings applies.
    const ControllerSettings* settings = nullptr;

    friend bool operator==(const ControllerState&, const ControllerState&) = default;
};

// The next state after `event`. Starts from an empty command list; an event whose condition does
// not hold leaves the state as it was and adds no command. Calls nothing outside itself.
[[nodiscard]] ControllerState Advance(ControllerState state, const LauncherEvent& event);

// The view the page shows for `state`.
[[nodiscard]] LauncherView MakeView(const ControllerState& state);

// The game's switches for its options: "-windowed" or "-fullscreen", then " -TavSafeMode" and
// " -TavGraphicsDetect" when those are set.
[[nodiscard]] std::string GameSwitches(const ClientOptions& options);

// The game's argument string (the process launcher puts the executable in front): the login
// switch "-TavLoginUrl=" and the address, then each extra argument after one space, unquoted.
// An address that is empty or holds a comma, ")", space, tab, CR or LF is wrapped in double
// quotes, its trailing backslashes doubled so that the closing quote still closes. Nothing when
// the address holds a double quote, which cannot be passed on a command line.
[[nodiscard]] std::optional<std::string> GameArguments(const ControllerSettings& settings);

// The components the controller calls. None is owned; each must outlive the controller.
// `clientSettings` may be null (the game's options are then neither read nor passed).
struct ControllerComponents {
    IRouterClient& routerClient;
    ISelfUpdater& selfUpdater;
    IContentPatcher& contentPatcher;
    IProcessLauncher& processLauncher;
    IClock& clock;
    IViewSink& view;
    IClientSettings* clientSettings = nullptr;
};

// Thread: UI thread only, like every component it calls. Nothing happens until the first event.
// Every component receives the controller itself as its sink, so the controller must outlive
// every component's worker (the composition destroys it after them).
class LauncherController final : public IEventSink {
public:
    LauncherController(ControllerSettings settings, ControllerComponents components);
    LauncherController(const LauncherController&) = delete;
    LauncherController& operator=(const LauncherController&) = delete;

    // Queues the event; unless an event is being handled further up the call stack, handles
    // every queued event in order: Advance, show the view, execute the commands. An event
    // delivered from inside a command is handled after that event's commands have all run.
    void OnEvent(const LauncherEvent& event) override;

    [[nodiscard]] const ControllerState& State() const { return state_; }

private:
    void Handle(const LauncherEvent& event);
    void Execute(const LauncherCommand& command);

    ControllerSettings settings_;
    ControllerComponents components_;
    ControllerState state_;
    std::deque<LauncherEvent> queue_;
    bool dispatching_ = false;
    // The game start in flight asked the game to detect its graphics settings afresh; once the
    // game has started, the flag in the client settings is cleared.
    bool detectAtLaunch_ = false;
};

}  // namespace Tav::Launcher

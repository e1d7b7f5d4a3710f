/*
 * Tests the launcher controller at each of its levels. The pure transition function Advance is
 * checked row by row, then by near misses, then by every event in every phase, and for retry-delay
 * arithmetic. MakeView's field derivation and the two command-line builders follow. The last group
 * tests the LauncherController object wired to fake components. Every fake appends to one shared
 * CallLog, so a test can compare the exact order of view updates and component calls across
 * components. A fake can also deliver an event from inside a call through a one-shot Reply, which
 * exercises the controller's event queue. The final test drives the real EventLoop with a hand-set
 * clock.
 */
#include "core/launcher_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/event_loop.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;

const BuildVersion V1{1, 2, 3, 4};
const BuildVersion V2{1, 2, 3, 5};

// Turns a command into short text, so command lists compare as string vectors and failures print
// readably. std::visit needs an overload for every LauncherCommand alternative, so adding a
// command type stops this file compiling until it gets a description here.
std::string Describe(const LauncherCommand& command) {
    struct Visitor {
        std::string operator()(const Commands::CheckSelfUpdate&) { return "CheckSelfUpdate"; }
        std::string operator()(const Commands::ApplySelfUpdate&) { return "ApplySelfUpdate"; }
        std::string operator()(const Commands::CheckRouter& c) {
            return "CheckRouter(" + std::to_string(c.checkId) + ")";
        }
        std::string operator()(const Commands::ArmTimer& c) {
            return "ArmTimer(" + std::to_string(c.delay.count()) + ")";
        }
        std::string operator()(const Commands::Patch& c) {
            // The label follows the repair flag, so the names match the two IContentPatcher
            // methods that the fake logs.
            return std::string(c.repair ? "Repair(" : "Update(") + ToString(c.target) + ")";
        }
        std::string operator()(const Commands::LaunchGame& c) {
            return "LaunchGame(" + c.arguments + ")";
        }
    };
    return std::visit(Visitor{}, command);
}

// Keeps the order of the list, which matters because the controller executes commands in list
// order.
std::vector<std::string> DescribeAll(const std::vector<LauncherCommand>& commands) {
    std::vector<std::string> out;
    for (const LauncherCommand& command : commands) {
        out.push_back(Describe(command));
    }
    return out;
}

}  // namespace

// Readable failures for whole states. Internal linkage: other test files of this binary may
// print states their own way.
static void PrintTo(const ControllerState& s, std::ostream* os) {
    // An absent version prints as "-", so an unknown build is easy to tell from a real one in a
    // failure message.
    const auto version = [](const std::optional<BuildVersion>& v) {
        return v ? ToString(*v) : std::string("-");
    };
    *os << "{" << PhaseName(s.phase) << " installed=" << version(s.installedVersion)
        << " required=" << version(s.requiredVersion) << " maintenance=" << s.maintenance
        << " selfUpdatePending=" << s.selfUpdatePending << " repairMode=" << s.repairMode
        << " repairComplete=" << s.repairComplete << " routerFailures=" << s.routerFailures
        << " lastCheckId=" << s.lastCheckId << " pendingCheckId="
        << (s.pendingCheckId ? std::to_string(*s.pendingCheckId) : "-")
        << " progress=" << s.progressDone << "/" << s.progressTotal
        << (s.progressVerifying ? " verifying" : "") << " message=\"" << s.message
        << "\" commands=[";
    // Each command is followed by ";", so an empty list prints as "[]" and a one-item list is
    // still easy to see.
    for (const LauncherCommand& command : s.commands) {
        *os << Describe(command) << ";";
    }
    *os << "]}";
}

namespace {

// Uses a login address that needs no quoting and one extra argument. The expected launch line is
// therefore the plain join shown in kLaunchArguments.
ControllerSettings TestSettings() {
    ControllerSettings settings;
    settings.loginUrl = "https://login.example/halvoria";
    settings.gameArguments = {"-Region=eu"};
    return settings;
}

// Has static lifetime, so its address can go into ControllerState::settings for every case without
// outliving anything.
const ControllerSettings kSettings = TestSettings();
// Built as "-TavLoginUrl=" plus the address, one space, then "-Region=eu". The controller tests
// add the game's switches after it when client settings are present.
const std::string kLaunchArguments = "-TavLoginUrl=https://login.example/halvoria -Region=eu";

// ---------------------------------------------------------------------------------------------
// Advance: one row per event and phase where its condition holds, plus the near misses.

struct AdvanceCase {
    // Each row gives a starting state, an event, and the phase, command descriptions and message
    // expected afterwards.
    const char* name;
    ControllerState given;
    LauncherEvent event;
    Phase phase;
    std::vector<std::string> commands;
    std::string message;
    // An optional extra check on the resulting state, for fields that only some rows care about.
    std::function<void(const ControllerState&)> also = nullptr;
};

TEST(AdvanceTest, AppliesEachEventInTheRightPhases) {
    // Entering restartingForSelfUpdate clears the waiting flag and forgets any awaited router
    // check. A router answer that arrives later then matches nothing.
    const auto restart = [](const ControllerState& s) {
        EXPECT_FALSE(s.selfUpdatePending);
        EXPECT_FALSE(s.pendingCheckId.has_value());
    };
    // Starting a router check sets the new id as both the last id issued and the one awaited.
    const auto awaits = [](uint64_t id) {
        return [id](const ControllerState& s) {
            EXPECT_EQ(s.pendingCheckId, id);
            EXPECT_EQ(s.lastCheckId, id);
        };
    };
    // The designated initializers must name ControllerState members in declaration order, as C++20
    // requires. A new field has to be placed where it is declared.
    const std::vector<AdvanceCase> cases = {
        {"Started with a build", {}, Events::Started{V1}, Phase::checkingSelfUpdate,
         {"CheckSelfUpdate"}, "",
         [](const ControllerState& s) { EXPECT_EQ(s.installedVersion, V1); }},
        {"Started without a build", {}, Events::Started{}, Phase::checkingSelfUpdate,
         {"CheckSelfUpdate"}, "",
         [](const ControllerState& s) { EXPECT_FALSE(s.installedVersion.has_value()); }},

        {"SelfUpdateReady while checking it", {.phase = Phase::checkingSelfUpdate},
         Events::SelfUpdateReady{"2.0.0.0"}, Phase::restartingForSelfUpdate,
         {"ApplySelfUpdate"}, "", restart},
        {"SelfUpdateReady while checking the router",
         {.phase = Phase::checkingRouter, .lastCheckId = 7, .pendingCheckId = 7},
         Events::SelfUpdateReady{"2.0.0.0"}, Phase::restartingForSelfUpdate,
         {"ApplySelfUpdate"}, "", restart},
        {"SelfUpdateReady while the router is unreachable",
         {.phase = Phase::routerUnreachable, .routerFailures = 3},
         Events::SelfUpdateReady{"2.0.0.0"}, Phase::restartingForSelfUpdate,
         {"ApplySelfUpdate"}, "", restart},
        {"SelfUpdateReady after a failed patch", {.phase = Phase::patchFailed, .message = "x"},
         Events::SelfUpdateReady{"2.0.0.0"}, Phase::restartingForSelfUpdate,
         {"ApplySelfUpdate"}, "x", restart},
        {"SelfUpdateReady while ready",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1, .lastCheckId = 7,
          .pendingCheckId = 7},
         Events::SelfUpdateReady{"2.0.0.0"}, Phase::restartingForSelfUpdate,
         {"ApplySelfUpdate"}, "", restart},
        {"SelfUpdateReady while confirming a launch",
         {.phase = Phase::confirmingLaunch, .lastCheckId = 7, .pendingCheckId = 7},
         Events::SelfUpdateReady{"2.0.0.0"}, Phase::restartingForSelfUpdate,
         {"ApplySelfUpdate"}, "", restart},
        {"SelfUpdateReady while patching waits", {.phase = Phase::patching},
         Events::SelfUpdateReady{"2.0.0.0"}, Phase::patching, {}, "",
         [](const ControllerState& s) { EXPECT_TRUE(s.selfUpdatePending); }},
        {"SelfUpdateReady while launching waits", {.phase = Phase::launching},
         Events::SelfUpdateReady{"2.0.0.0"}, Phase::launching, {}, "",
         [](const ControllerState& s) { EXPECT_TRUE(s.selfUpdatePending); }},
        {"SelfUpdateReady while the game runs waits", {.phase = Phase::gameRunning},
         Events::SelfUpdateReady{"2.0.0.0"}, Phase::gameRunning, {}, "",
         [](const ControllerState& s) { EXPECT_TRUE(s.selfUpdatePending); }},

        {"SelfUpdateNotNeeded", {.phase = Phase::checkingSelfUpdate, .lastCheckId = 7},
         Events::SelfUpdateNotNeeded{}, Phase::checkingRouter, {"CheckRouter(8)"}, "", awaits(8)},
        {"SelfUpdateCheckFailed is silent", {.phase = Phase::checkingSelfUpdate, .lastCheckId = 7},
         Events::SelfUpdateCheckFailed{"Cannot read launcher.txt."}, Phase::checkingRouter,
         {"CheckRouter(8)"}, "", awaits(8)},
        {"SelfUpdateFailed shows its message",
         {.phase = Phase::restartingForSelfUpdate, .lastCheckId = 7},
         Events::SelfUpdateFailed{"Cannot replace the launcher."}, Phase::checkingRouter,
         {"CheckRouter(8)"}, "Cannot replace the launcher.", awaits(8)},

        {"RouterAnswered, up to date",
         {.phase = Phase::checkingRouter, .installedVersion = V1, .routerFailures = 4,
          .lastCheckId = 7, .pendingCheckId = 7},
         Events::RouterAnswered{V1, false, 7}, Phase::ready, {"ArmTimer(60000)"}, "",
         [](const ControllerState& s) {
             // A matching answer records the required build, resets the run of failures, and stops
             // awaiting the check.
             EXPECT_EQ(s.requiredVersion, V1);
             EXPECT_EQ(s.routerFailures, 0);
             EXPECT_FALSE(s.pendingCheckId.has_value());
         }},
        {"RouterAnswered in maintenance",
         {.phase = Phase::checkingRouter, .installedVersion = V1, .lastCheckId = 7,
          .pendingCheckId = 7},
         Events::RouterAnswered{V1, true, 7}, Phase::ready, {"ArmTimer(60000)"}, "",
         [](const ControllerState& s) { EXPECT_TRUE(s.maintenance); }},
        {"RouterAnswered while ready keeps the message",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1, .maintenance = true,
          .lastCheckId = 7, .pendingCheckId = 7, .message = "The game did not start."},
         Events::RouterAnswered{V1, false, 7}, Phase::ready, {"ArmTimer(60000)"},
         "The game did not start.",
         [](const ControllerState& s) { EXPECT_FALSE(s.maintenance); }},
        {"RouterAnswered confirms a launch",
         {.phase = Phase::confirmingLaunch, .installedVersion = V1, .requiredVersion = V1,
          .lastCheckId = 7, .pendingCheckId = 7},
         Events::RouterAnswered{V1, false, 7}, Phase::launching,
         {"LaunchGame(" + kLaunchArguments + ")"}, ""},
        {"RouterAnswered with maintenance stops a launch",
         {.phase = Phase::confirmingLaunch, .installedVersion = V1, .requiredVersion = V1,
          .lastCheckId = 7, .pendingCheckId = 7},
         Events::RouterAnswered{V1, true, 7}, Phase::ready, {"ArmTimer(60000)"}, ""},
        {"RouterAnswered with a new build while confirming a launch",
         {.phase = Phase::confirmingLaunch, .installedVersion = V1, .requiredVersion = V1,
          .lastCheckId = 7, .pendingCheckId = 7},
         Events::RouterAnswered{V2, false, 7}, Phase::patching, {"Update(1.2.3.5)"}, ""},
        {"RouterAnswered with another build starts a patch",
         {.phase = Phase::checkingRouter, .installedVersion = V1, .lastCheckId = 7,
          .pendingCheckId = 7, .progressDone = 9, .progressTotal = 10, .progressVerifying = true,
          .progressComparing = true, .message = "Cannot replace the launcher."},
         Events::RouterAnswered{V2, false, 7}, Phase::patching, {"Update(1.2.3.5)"}, "",
         [](const ControllerState& s) {
             // Starting a patch zeroes the old progress and clears the message. Values left over
             // from an earlier run can then never show in the new one.
             EXPECT_EQ(s.progressDone, 0u);
             EXPECT_EQ(s.progressTotal, 0u);
             EXPECT_FALSE(s.progressVerifying);
             EXPECT_FALSE(s.progressComparing);
         }},
        {"RouterAnswered without an installed build starts a patch",
         {.phase = Phase::checkingRouter, .lastCheckId = 7, .pendingCheckId = 7},
         Events::RouterAnswered{V1, false, 7}, Phase::patching, {"Update(1.2.3.4)"}, ""},
        {"RouterAnswered in maintenance still patches",
         {.phase = Phase::checkingRouter, .installedVersion = V1, .lastCheckId = 7,
          .pendingCheckId = 7},
         Events::RouterAnswered{V2, true, 7}, Phase::patching, {"Update(1.2.3.5)"}, ""},
        {"RouterAnswered for a repair",
         {.phase = Phase::checkingRouter, .installedVersion = V1, .requiredVersion = V1,
          .repairMode = true, .lastCheckId = 7, .pendingCheckId = 7},
         Events::RouterAnswered{V1, false, 7}, Phase::patching, {"Repair(1.2.3.4)"}, "",
         [](const ControllerState& s) { EXPECT_TRUE(s.progressVerifying); }},

        {"RouterUnreachable while checking",
         {.phase = Phase::checkingRouter, .maintenance = true, .lastCheckId = 7,
          .pendingCheckId = 7},
         Events::RouterUnreachable{7}, Phase::routerUnreachable, {"ArmTimer(5000)"}, "",
         [](const ControllerState& s) {
             // The first failure counts one and clears maintenance. Its delay is the base delay of
             // 5000 ms, since no failures came before it.
             EXPECT_EQ(s.routerFailures, 1);
             EXPECT_FALSE(s.maintenance);
             EXPECT_FALSE(s.pendingCheckId.has_value());
         }},
        {"RouterUnreachable while ready",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1, .lastCheckId = 7,
          .pendingCheckId = 7},
         Events::RouterUnreachable{7}, Phase::routerUnreachable, {"ArmTimer(5000)"}, ""},
        {"RouterUnreachable while confirming a launch",
         {.phase = Phase::confirmingLaunch, .installedVersion = V1, .requiredVersion = V1,
          .lastCheckId = 7, .pendingCheckId = 7},
         Events::RouterUnreachable{7}, Phase::routerUnreachable, {"ArmTimer(5000)"}, ""},

        {"PatchProgress", {.phase = Phase::patching}, Events::PatchProgress{5, 10, true, {}, {}, false},
         Phase::patching, {}, "",
         [](const ControllerState& s) {
             // The progress fields are copied from the event as given. The comparing flag comes
             // from the event's last field, false here.
             EXPECT_EQ(s.progressDone, 5u);
             EXPECT_EQ(s.progressTotal, 10u);
             EXPECT_TRUE(s.progressVerifying);
             EXPECT_FALSE(s.progressComparing);
         }},
        {"PatchProgress of the comparing pass", {.phase = Phase::patching, .progressComparing = false},
         Events::PatchProgress{5, 10, false, {}, {}, true}, Phase::patching, {}, "",
         [](const ControllerState& s) { EXPECT_TRUE(s.progressComparing); }},
        {"PatchSucceeded with the required build",
         {.phase = Phase::patching, .requiredVersion = V2, .lastCheckId = 7},
         Events::PatchSucceeded{V2}, Phase::checkingRouter, {"CheckRouter(8)"}, "",
         [](const ControllerState& s) {
             // Success records the build the patcher reports as installed. repairComplete stays
             // false because this was a plain update.
             EXPECT_EQ(s.installedVersion, V2);
             EXPECT_FALSE(s.repairComplete);
         }},
        {"PatchSucceeded after a repair",
         {.phase = Phase::patching, .installedVersion = V1, .requiredVersion = V1,
          .repairMode = true, .lastCheckId = 7},
         Events::PatchSucceeded{V1}, Phase::checkingRouter, {"CheckRouter(8)"}, "",
         [](const ControllerState& s) {
             // A successful repair leaves repair mode and marks the repair complete. The ready
             // view can then report it once the router check confirms.
             EXPECT_TRUE(s.repairComplete);
             EXPECT_FALSE(s.repairMode);
         }},
        {"PatchSucceeded with another build",
         {.phase = Phase::patching, .requiredVersion = V2, .repairMode = true},
         Events::PatchSucceeded{V1}, Phase::patchFailed, {},
         "The update ended at 1.2.3.4 instead of 1.2.3.5.",
         [](const ControllerState& s) {
             // The reported build still becomes the installed one. Repair mode is kept, so a retry
             // verifies again. The message names both builds: installed, then required.
             EXPECT_EQ(s.installedVersion, V1);
             EXPECT_TRUE(s.repairMode);
         }},
        {"PatchSucceeded with a launcher update waiting",
         {.phase = Phase::patching, .requiredVersion = V2, .selfUpdatePending = true,
          .lastCheckId = 7},
         Events::PatchSucceeded{V2}, Phase::restartingForSelfUpdate, {"ApplySelfUpdate"}, "",
         restart},
        {"PatchSucceeded with another build and a launcher update waiting",
         {.phase = Phase::patching, .requiredVersion = V2, .selfUpdatePending = true},
         Events::PatchSucceeded{V1}, Phase::restartingForSelfUpdate, {"ApplySelfUpdate"},
         "The update ended at 1.2.3.4 instead of 1.2.3.5.", restart},
        {"PatchFailed", {.phase = Phase::patching, .repairMode = true},
         Events::PatchFailed{"Cannot write Data/a.pak."}, Phase::patchFailed, {},
         "Cannot write Data/a.pak.",
         [](const ControllerState& s) { EXPECT_TRUE(s.repairMode); }},
        {"PatchFailed with a launcher update waiting",
         {.phase = Phase::patching, .selfUpdatePending = true},
         Events::PatchFailed{"Cannot write Data/a.pak."}, Phase::restartingForSelfUpdate,
         {"ApplySelfUpdate"}, "Cannot write Data/a.pak.", restart},

        {"TimerFired retries the router", {.phase = Phase::routerUnreachable, .lastCheckId = 7},
         Events::TimerFired{}, Phase::checkingRouter, {"CheckRouter(8)"}, "", awaits(8)},
        {"TimerFired while ready re-checks",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1, .lastCheckId = 7,
          .message = "kept"},
         Events::TimerFired{}, Phase::ready, {"CheckRouter(8)", "CheckSelfUpdate"}, "kept",
         awaits(8)},
        {"TimerFired while the game runs", {.phase = Phase::gameRunning}, Events::TimerFired{},
         Phase::gameRunning, {"CheckSelfUpdate", "ArmTimer(1800000)"}, ""},
        {"TimerFired while the game runs, update waiting",
         {.phase = Phase::gameRunning, .selfUpdatePending = true}, Events::TimerFired{},
         Phase::gameRunning, {"ArmTimer(1800000)"}, "",
         [](const ControllerState& s) { EXPECT_TRUE(s.selfUpdatePending); }},
        {"check ids skip 0 when they wrap",
         {.phase = Phase::routerUnreachable, .lastCheckId = std::numeric_limits<uint64_t>::max()},
         Events::TimerFired{}, Phase::checkingRouter, {"CheckRouter(1)"}, "", awaits(1)},

        {"PlayRequested",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1,
          .repairComplete = true, .lastCheckId = 7, .message = "The game did not start."},
         Events::PlayRequested{}, Phase::confirmingLaunch, {"CheckRouter(8)"}, "",
         [](const ControllerState& s) {
             // Play drops the finished-repair mark and the old message, and awaits router check 8
             // before launching.
             EXPECT_FALSE(s.repairComplete);
             EXPECT_EQ(s.pendingCheckId, 8u);
         }},
        {"RetryPatchRequested keeps the message and the repair",
         {.phase = Phase::patchFailed, .repairMode = true, .lastCheckId = 7, .message = "x"},
         Events::RetryPatchRequested{}, Phase::checkingRouter, {"CheckRouter(8)"}, "x",
         [](const ControllerState& s) { EXPECT_TRUE(s.repairMode); }},
        {"RepairRequested",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1,
          .repairComplete = true, .lastCheckId = 7, .message = "x"},
         Events::RepairRequested{}, Phase::checkingRouter, {"CheckRouter(8)"}, "",
         [](const ControllerState& s) {
             // A repair request clears the message and the completed mark, sets repair mode, and
             // asks the router first so the repair targets the current required build.
             EXPECT_TRUE(s.repairMode);
             EXPECT_FALSE(s.repairComplete);
         }},
        {"RepairRequested in maintenance",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1,
          .maintenance = true, .lastCheckId = 7},
         Events::RepairRequested{}, Phase::checkingRouter, {"CheckRouter(8)"}, ""},

        {"GameStarted", {.phase = Phase::launching}, Events::GameStarted{}, Phase::gameRunning,
         {"ArmTimer(1800000)"}, ""},
        {"GameStarted keeps a waiting launcher update",
         {.phase = Phase::launching, .selfUpdatePending = true}, Events::GameStarted{},
         Phase::gameRunning, {"ArmTimer(1800000)"}, "",
         [](const ControllerState& s) { EXPECT_TRUE(s.selfUpdatePending); }},
        {"LaunchFailed", {.phase = Phase::launching}, Events::LaunchFailed{"No game found."},
         Phase::ready, {"ArmTimer(60000)"}, "No game found."},
        {"LaunchFailed with a launcher update waiting",
         {.phase = Phase::launching, .selfUpdatePending = true},
         Events::LaunchFailed{"No game found."}, Phase::restartingForSelfUpdate,
         {"ApplySelfUpdate"}, "No game found.", restart},
        {"GameExited", {.phase = Phase::gameRunning, .lastCheckId = 7}, Events::GameExited{},
         Phase::checkingRouter, {"CheckRouter(8)"}, "", awaits(8)},
        {"GameExited with a launcher update waiting",
         {.phase = Phase::gameRunning, .selfUpdatePending = true, .lastCheckId = 7},
         Events::GameExited{}, Phase::restartingForSelfUpdate, {"ApplySelfUpdate"}, "", restart},
    };
    // Runs every row independently from its own starting state.
    for (const AdvanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerState given = c.given;
        // Set here so rows need not repeat it. The login address then builds kLaunchArguments for
        // the launch row.
        given.settings = &kSettings;
        // Commands left from the previous event never carry over.
        given.commands = {Commands::CheckSelfUpdate{}};
        // Advance takes the state by value, so given is unchanged and can be reused for
        // diagnostics.
        const ControllerState next = Advance(given, c.event);
        EXPECT_EQ(next.phase, c.phase);
        EXPECT_EQ(DescribeAll(next.commands), c.commands);
        EXPECT_EQ(next.message, c.message);
        if (c.also) {
            c.also(next);
        }
    }
}

// Conditions beyond the phase: the router result must be the awaited one, Play needs the game
// out of maintenance, Repair needs both builds known.
TEST(AdvanceTest, IgnoresNearMisses) {
    // Each case holds the phase that the event needs, but fails exactly one other condition.
    struct Case {
        const char* name;
        ControllerState given;
        LauncherEvent event;
    };
    // With id 6 answered while 7 is awaited, or no check awaited at all, an answer must change
    // nothing.
    const std::vector<Case> cases = {
        {"RouterAnswered for an abandoned check",
         {.phase = Phase::checkingRouter, .installedVersion = V1, .lastCheckId = 7,
          .pendingCheckId = 7},
         Events::RouterAnswered{V1, false, 6}},
        {"RouterAnswered with no check pending",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1},
         Events::RouterAnswered{V2, false, 0}},
        {"RouterUnreachable for an abandoned check",
         {.phase = Phase::checkingRouter, .lastCheckId = 7, .pendingCheckId = 7},
         Events::RouterUnreachable{6}},
        {"PlayRequested in maintenance is ignored",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1,
          .maintenance = true, .lastCheckId = 7},
         Events::PlayRequested{}},
        {"RepairRequested without a required build is ignored",
         {.phase = Phase::ready, .installedVersion = V1, .lastCheckId = 7},
         Events::RepairRequested{}},
        {"RepairRequested without an installed build is ignored",
         {.phase = Phase::ready, .requiredVersion = V1, .lastCheckId = 7},
         Events::RepairRequested{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerState given = c.given;
        given.settings = &kSettings;
        // Copied before the stale command is added, so the expected state has an empty command
        // list. The defaulted operator== then compares every field, including the settings
        // pointer.
        const ControllerState expected = given;
        // The commands of the previous event are gone even when nothing else changes.
        given.commands = {Commands::CheckSelfUpdate{}};
        EXPECT_EQ(Advance(given, c.event), expected);
    }
}

// Every event in every phase: outside the phases listed here, the event changes nothing.
TEST(AdvanceTest, IgnoresEventsOutsideTheirPhases) {
    using P = Phase;
    // SelfUpdateReady takes effect in every phase except idle and the restart itself.
    const std::vector<P> allButIdleAndRestart = {
        P::checkingSelfUpdate, P::checkingRouter, P::routerUnreachable, P::patching,
        P::patchFailed,        P::ready,          P::confirmingLaunch,  P::launching,
        P::gameRunning};
    // The phases in which a router check can be awaited.
    const std::vector<P> awaitingRouter = {P::checkingRouter, P::ready, P::confirmingLaunch};
    // Each event is paired with exactly the phases in which it must change the state.
    const std::vector<std::pair<LauncherEvent, std::vector<P>>> events = {
        {Events::Started{V1}, {P::idle}},
        {Events::SelfUpdateReady{"2.0.0.0"}, allButIdleAndRestart},
        {Events::SelfUpdateNotNeeded{}, {P::checkingSelfUpdate}},
        {Events::SelfUpdateCheckFailed{"x"}, {P::checkingSelfUpdate}},
        {Events::SelfUpdateFailed{"x"}, {P::restartingForSelfUpdate}},
        {Events::RouterAnswered{V2, false, 7}, awaitingRouter},
        {Events::RouterUnreachable{7}, awaitingRouter},
        {Events::PatchProgress{1, 2, false, {}, {}, false}, {P::patching}},
        {Events::PatchSucceeded{V1}, {P::patching}},
        {Events::PatchFailed{"x"}, {P::patching}},
        {Events::TimerFired{}, {P::routerUnreachable, P::ready, P::gameRunning}},
        {Events::PlayRequested{}, {P::ready}},
        {Events::RetryPatchRequested{}, {P::patchFailed}},
        {Events::RepairRequested{}, {P::ready}},
        {Events::GameStarted{}, {P::launching}},
        {Events::LaunchFailed{"x"}, {P::launching}},
        {Events::GameExited{}, {P::gameRunning}},
    };
    // Fails when a LauncherEvent alternative is added without a row here, so no event escapes the
    // every-phase sweep.
    ASSERT_EQ(events.size(), std::variant_size_v<LauncherEvent>);
    for (const auto& [event, phases] : events) {
        // Walks the Phase values from 0 through gameRunning by their integer value.
        for (int p = 0; p <= static_cast<int>(P::gameRunning); ++p) {
            const auto phase = static_cast<P>(p);
            SCOPED_TRACE("event " + std::to_string(event.index()) + " in " + PhaseName(phase));
            // Chosen so that each event's extra conditions hold. Both builds are known, check 7 is
            // awaited to match the events' id 7, there is no maintenance, and the old message
            // shows whether it is cleared.
            const ControllerState given{.phase = phase,
                                        .installedVersion = V1,
                                        .requiredVersion = V1,
                                        .lastCheckId = 7,
                                        .pendingCheckId = 7,
                                        .message = "old",
                                        .settings = &kSettings};
            const ControllerState next = Advance(given, event);
            const bool applies = std::find(phases.begin(), phases.end(), phase) != phases.end();
            if (applies) {
                // Only requires some change. The exact results are pinned by the first table.
                EXPECT_NE(next, given);
            } else {
                EXPECT_EQ(next, given);
            }
        }
    }
}

// The delay is the base delay doubled once per earlier failure, capped at the maximum. For
// example, 4 earlier failures give 5000·16 = 80000 ms, and 5 would give 160000, capped to 120000.
TEST(AdvanceTest, RetryDelayDoublesUpToTheMaximum) {
    ControllerSettings odd;
    odd.retryBaseDelay = 3000ms;
    odd.retryMaxDelay = 10000ms;
    ControllerSettings huge;
    // int64 max is 2^63−1, so half of it plus one is 2^62, and a single doubling already leaves
    // the int64 range. With five earlier failures the expected result is exactly the maximum, so
    // the computation must saturate rather than wrap.
    huge.retryBaseDelay = std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 2 + 1);
    huge.retryMaxDelay = std::chrono::milliseconds(std::numeric_limits<int64_t>::max());
    struct Case {
        const ControllerSettings* settings;
        int32_t failuresBefore;
        int64_t delayMs;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    // The odd settings show the cap cutting into a doubling: 3000, then 6000, then 12000 held to
    // 10000. The int32 max row requires a huge failure count to stay at the cap.
    const std::vector<Case> cases = {
        {&kSettings, 0, 5000},       {&kSettings, 1, 10000},   {&kSettings, 2, 20000},
        {&kSettings, 3, 40000},      {&kSettings, 4, 80000},   {&kSettings, 5, 120000},
        {&kSettings, 6, 120000},     {&kSettings, 1000, 120000},
        {&kSettings, std::numeric_limits<int32_t>::max(), 120000},
        {&odd, 0, 3000},             {&odd, 1, 6000},          {&odd, 2, 10000},
        {&odd, 3, 10000},            {&huge, 5, max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failuresBefore);
        const ControllerState given{.phase = Phase::checkingRouter,
                                    .routerFailures = c.failuresBefore,
                                    .lastCheckId = 7,
                                    .pendingCheckId = 7,
                                    .settings = c.settings};
        // The event answers the awaited check 7, so the failure counts.
        const ControllerState next = Advance(given, Events::RouterUnreachable{7});
        ASSERT_EQ(next.commands.size(), 1u);
        // std::get throws if the single command is not an ArmTimer, which would also fail the
        // test.
        EXPECT_EQ(std::get<Commands::ArmTimer>(next.commands[0]).delay.count(), c.delayMs);
    }
}

// A double quote makes GameArguments return nothing. The confirmed launch then falls back to
// ready, arms the 60 s re-check, and shows the reason instead of starting the game.
TEST(AdvanceTest, LoginAddressWithAQuoteIsNotLaunched) {
    ControllerSettings settings = TestSettings();
    settings.loginUrl = "https://login.example/?q=\"x\"";
    const ControllerState given{.phase = Phase::confirmingLaunch,
                                .installedVersion = V1,
                                .requiredVersion = V1,
                                .lastCheckId = 7,
                                .pendingCheckId = 7,
                                .settings = &settings};
    const ControllerState next = Advance(given, Events::RouterAnswered{V1, false, 7});
    EXPECT_EQ(next.phase, Phase::ready);
    EXPECT_EQ(DescribeAll(next.commands), std::vector<std::string>{"ArmTimer(60000)"});
    EXPECT_EQ(next.message, "The login address cannot be passed to the game.");
}

// ---------------------------------------------------------------------------------------------
// MakeView

// LauncherView's text members have no default initializers; the designated initializers below
// leave them empty on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
TEST(MakeViewTest, DerivesEveryField) {
    struct Case {
        const char* name;
        ControllerState state;
        LauncherView view;
    };
    // Fields not named in an expected view keep their defaults. Each case therefore also asserts
    // that everything else stays unset.
    const std::vector<Case> cases = {
        {"initial", {}, {}},
        {"ready",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1},
         {.phase = Phase::ready, .canPlay = true, .canRepair = true,
          .installedVersion = "1.2.3.4", .requiredVersion = "1.2.3.4"}},
        {"ready in maintenance",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1,
          .maintenance = true},
         {.phase = Phase::ready, .canRepair = true, .maintenance = true,
          .installedVersion = "1.2.3.4", .requiredVersion = "1.2.3.4"}},
        {"ready without a required build",
         {.phase = Phase::ready, .installedVersion = V1, .message = "x"},
         {.phase = Phase::ready, .canPlay = true, .installedVersion = "1.2.3.4", .error = "x"}},
        {"ready after a repair",
         {.phase = Phase::ready, .installedVersion = V1, .requiredVersion = V1,
          .repairComplete = true},
         {.phase = Phase::ready, .canPlay = true, .canRepair = true, .repairStatus = "complete",
          .installedVersion = "1.2.3.4", .requiredVersion = "1.2.3.4"}},
        {"a finished repair is not shown outside ready",
         {.phase = Phase::confirmingLaunch, .repairComplete = true},
         {.phase = Phase::confirmingLaunch}},
        {"patching with no total yet", {.phase = Phase::patching, .requiredVersion = V2},
         {.phase = Phase::patching, .requiredVersion = "1.2.3.5"}},
        {"patching",
         {.phase = Phase::patching, .progressDone = 50, .progressTotal = 200},
         {.phase = Phase::patching, .patchFraction = 0.25, .patchDoneBytes = 50, .patchTotalBytes = 200}},
        {"patching with speed and time left",
         {.phase = Phase::patching, .progressDone = 50, .progressTotal = 200, .progressSpeed = 30,
          .progressLeft = 5},
         {.phase = Phase::patching, .patchFraction = 0.25, .patchDoneBytes = 50, .patchTotalBytes = 200,
          .bytesPerSecond = 30, .secondsLeft = 5}},
        {"comparing installed files",
         {.phase = Phase::patching, .progressDone = 50, .progressTotal = 200, .progressComparing = true},
         {.phase = Phase::patching, .patchFraction = 0.25, .patchDoneBytes = 50, .patchTotalBytes = 200,
          .comparing = true}},
        {"comparing is not shown without a total",
         {.phase = Phase::patching, .progressComparing = true},
         {.phase = Phase::patching}},
        {"progress beyond the total is clamped",
         {.phase = Phase::patching, .progressDone = 300, .progressTotal = 200},
         {.phase = Phase::patching, .patchFraction = 1.0, .patchDoneBytes = 300, .patchTotalBytes = 200}},
        {"progress outside patching is not shown",
         {.phase = Phase::checkingRouter, .progressDone = 50, .progressTotal = 200},
         {.phase = Phase::checkingRouter}},
        {"verifying a repair",
         {.phase = Phase::patching, .repairMode = true, .progressDone = 1, .progressTotal = 4,
          .progressVerifying = true},
         {.phase = Phase::patching, .repairStatus = "verifying", .patchFraction = 0.25, .patchDoneBytes = 1,
          .patchTotalBytes = 4}},
        {"repairing",
         {.phase = Phase::patching, .repairMode = true, .progressTotal = 4},
         {.phase = Phase::patching, .repairStatus = "repairing", .patchFraction = 0.0, .patchTotalBytes = 4}},
        {"verifying progress of a plain update has no repair status",
         {.phase = Phase::patching, .progressVerifying = true},
         {.phase = Phase::patching}},
        {"failed repair",
         {.phase = Phase::patchFailed, .repairMode = true, .message = "Cannot write a."},
         {.phase = Phase::patchFailed, .canRetryPatch = true, .repairStatus = "failed",
          .error = "Cannot write a."}},
        {"failed update", {.phase = Phase::patchFailed},
         {.phase = Phase::patchFailed, .canRetryPatch = true}},
    };
    // Compares the whole view, so a stray field fails the case, named by its streamed label.
    for (const Case& c : cases) {
        EXPECT_EQ(MakeView(c.state), c.view) << c.name;
    }
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------------------------
// The game's command line

TEST(GameSwitchesTest, NamesTheOptionsTheGameReadsFromItsCommandLine) {
    // The window switch always comes first, then safe mode, then graphics detection, each joined
    // by one space.
    const std::vector<std::pair<ClientOptions, std::string>> cases = {
        {{}, "-fullscreen"},
        {{.windowMode = true}, "-windowed"},
        {{.safeMode = true, .graphicsDetectPending = true},
         "-fullscreen -TavSafeMode -TavGraphicsDetect"},
        {{.windowMode = true, .graphicsDetectPending = true}, "-windowed -TavGraphicsDetect"},
        // Options the game reads from its settings store stay off the command line.
        {{.language = 7, .gpuAcceleratedRendering = true, .gpuRenderedText = true,
          .disableSounds = true, .disableStreaming = true, .autoSendCrashes = true},
         "-fullscreen"},
    };
    // Streams the expected text so a failing case is identifiable.
    for (const auto& [options, switches] : cases) {
        EXPECT_EQ(GameSwitches(options), switches) << switches;
    }
}

TEST(GameArgumentsTest, QuotesTheLoginAddressOnlyWhereNeeded) {
    struct Case {
        std::string loginUrl;
        std::vector<std::string> extra;
        std::optional<std::string> arguments;
    };
    // Only the listed characters trigger quoting. "a(b;c" passes unquoted, while an empty address
    // becomes a pair of quotes so the switch still carries a value.
    const std::vector<Case> cases = {
        {"https://login.example/a", {}, "-TavLoginUrl=https://login.example/a"},
        {"", {}, "-TavLoginUrl=\"\""},
        {"https://login.example/my game", {}, "-TavLoginUrl=\"https://login.example/my game\""},
        {"a,b", {}, "-TavLoginUrl=\"a,b\""},
        {"a)b", {}, "-TavLoginUrl=\"a)b\""},
        {"a\tb", {}, "-TavLoginUrl=\"a\tb\""},
        {"a\r\nb", {}, "-TavLoginUrl=\"a\r\nb\""},
        {"a(b;c", {}, "-TavLoginUrl=a(b;c"},
        // Backslashes stand as they are, except before the closing quote, where they would
        // escape it and glue the following arguments onto the address.
        {R"(C:\login\a)", {}, R"(-TavLoginUrl=C:\login\a)"},
        {R"(C:\my login\)", {}, R"(-TavLoginUrl="C:\my login\\")"},
        {R"(a b\\)", {"-x"}, R"(-TavLoginUrl="a b\\\\" -x)"},
        {"https://login.example/a", {"-Region=eu", "two words", ""},
         "-TavLoginUrl=https://login.example/a -Region=eu two words "},
        {"say \"hi\"", {}, std::nullopt},
        {"\"", {"-x"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh settings object per case, so earlier cases leave nothing behind.
        ControllerSettings settings;
        settings.loginUrl = c.loginUrl;
        settings.gameArguments = c.extra;
        EXPECT_EQ(GameArguments(settings), c.arguments) << c.loginUrl;
    }
}

// ---------------------------------------------------------------------------------------------
// The controller object, with hand-written components that record every call in one log. A
// component may deliver an event directly from inside a call, as the real ones do.

using Reply = std::function<void(IEventSink&)>;

// Shared by all fakes, so a single list records the interleaving of view updates and component
// calls.
struct CallLog {
    std::vector<std::string> calls;

    void Add(std::string call) { calls.push_back(std::move(call)); }

    // The calls since the last Take.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

// Runs and forgets the reply set for the next call.
void Deliver(Reply& reply, IEventSink& sink) {
    if (reply) {
        Reply once = std::move(reply);
        reply = nullptr;
        once(sink);
    }
}

// Captures the event by copy, so the reply still holds it after the caller's temporary is gone.
Reply Send(LauncherEvent event) {
    return [event](IEventSink& sink) { sink.OnEvent(event); };
}

// Logs the check id it was asked for. A test can make it answer immediately by setting reply
// before the event that starts the check.
class FakeRouterClient final : public IRouterClient {
public:
    explicit FakeRouterClient(CallLog& log) : log_(log) {}
    void Check(uint64_t checkId, IEventSink& sink) override {
        log_.Add("router.Check(" + std::to_string(checkId) + ")");
        Deliver(reply, sink);
    }
    Reply reply;

private:
    CallLog& log_;
};

// Check and Apply share one reply slot, so a test sets it for whichever call comes next.
class FakeSelfUpdater final : public ISelfUpdater {
public:
    explicit FakeSelfUpdater(CallLog& log) : log_(log) {}
    void Check(IEventSink& sink) override {
        log_.Add("selfUpdater.Check");
        Deliver(reply, sink);
    }
    void Apply(IEventSink& sink) override {
        log_.Add("selfUpdater.Apply");
        Deliver(reply, sink);
    }
    Reply reply;

private:
    CallLog& log_;
};

// Never replies. Tests deliver patch progress and results themselves, as separate events.
class FakeContentPatcher final : public IContentPatcher {
public:
    explicit FakeContentPatcher(CallLog& log) : log_(log) {}
    void Update(const BuildVersion& target, IEventSink&) override {
        log_.Add("patcher.Update(" + ToString(target) + ")");
    }
    void Repair(const BuildVersion& target, IEventSink&) override {
        log_.Add("patcher.Repair(" + ToString(target) + ")");
    }

private:
    CallLog& log_;
};

class FakeProcessLauncher final : public IProcessLauncher {
public:
    explicit FakeProcessLauncher(CallLog& log) : log_(log) {}
    void Launch(const std::string& arguments, IEventSink& sink) override {
        log_.Add("launcher.Launch(" + arguments + ")");
        Deliver(reply, sink);
    }
    Reply reply;

private:
    CallLog& log_;
};

// Only logs the requested delay. Timers never fire on their own, so tests send TimerFired
// explicitly.
class FakeClock final : public IClock {
public:
    explicit FakeClock(CallLog& log) : log_(log) {}
    void StartTimer(int64_t delayMs, IEventSink&) override {
        log_.Add("clock.StartTimer(" + std::to_string(delayMs) + ")");
    }

private:
    CallLog& log_;
};

// Logs the phase plus any error after ": ", and keeps every full view for field checks through
// shown.back().
class FakeView final : public IViewSink {
public:
    explicit FakeView(CallLog& log) : log_(log) {}
    void Show(const LauncherView& view) override {
        std::string call = std::string("view.Show(") + PhaseName(view.phase);
        if (!view.error.empty()) {
            call += ": " + view.error;
        }
        log_.Add(call + ")");
        shown.push_back(view);
    }
    std::vector<LauncherView> shown;

private:
    CallLog& log_;
};

// Save only logs. SetGraphicsDetectPending also updates options, so a later Load sees the cleared
// flag, as a real store would.
class FakeClientSettings final : public IClientSettings {
public:
    explicit FakeClientSettings(CallLog& log) : log_(log) {}
    ClientOptions Load() override {
        log_.Add("settings.Load");
        return options;
    }
    void Save(const ClientOptionsChange&) override { log_.Add("settings.Save"); }
    void SetGraphicsDetectPending(bool pending) override {
        log_.Add(std::string("settings.SetGraphicsDetectPending(") + (pending ? "true" : "false") +
                 ")");
        options.graphicsDetectPending = pending;
    }
    ClientOptions options;

private:
    CallLog& log_;
};

class ControllerTest : public ::testing::Test {
protected:
    using Calls = std::vector<std::string>;

    // Takes the settings pointer as a parameter, so a test can build a controller without client
    // settings.
    ControllerComponents Components(IClientSettings* clientSettings) {
        return {router, selfUpdater, patcher, launcher, clock, view, clientSettings};
    }

    // Started with V1 installed, no launcher update, router requires V1: the controller is ready
    // and the first router check had id 1.
    void ReachReady(LauncherController& target) {
        target.OnEvent(Events::Started{V1});
        target.OnEvent(Events::SelfUpdateNotNeeded{});
        target.OnEvent(Events::RouterAnswered{V1, false, 1});
        ASSERT_EQ(target.State().phase, Phase::ready);
        log.Take();
    }

    // Declared first, because every fake holds a reference to it.
    CallLog log;
    FakeRouterClient router{log};
    FakeSelfUpdater selfUpdater{log};
    FakeContentPatcher patcher{log};
    FakeProcessLauncher launcher{log};
    FakeClock clock{log};
    FakeView view{log};
    FakeClientSettings settings{log};
    // Declared last, so it is constructed after the components it refers to and destroyed before
    // them, as members are destroyed in reverse order.
    LauncherController controller{TestSettings(), Components(&settings)};
};

TEST_F(ControllerTest, RunsFromStartToTheGameAndBack) {
    // Started without a build, so the router's answer at check 1 can only lead to a patch.
    controller.OnEvent(Events::Started{});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(checkingSelfUpdate)", "selfUpdater.Check"}));

    controller.OnEvent(Events::SelfUpdateNotNeeded{});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(checkingRouter)", "router.Check(1)"}));

    controller.OnEvent(Events::RouterAnswered{V1, false, 1});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(patching)", "patcher.Update(1.2.3.4)"}));
    // No progress has arrived, so the total is zero and the view has no fraction.
    EXPECT_FALSE(view.shown.back().patchFraction.has_value());

    controller.OnEvent(Events::PatchProgress{50, 200, false, {}, {}, false});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(patching)"}));
    EXPECT_EQ(view.shown.back().patchFraction, 0.25);
    EXPECT_EQ(view.shown.back().bytesPerSecond, std::nullopt);

    // This progress carries a speed of 25 bytes per second and 4 seconds left, both passed through
    // to the view.
    controller.OnEvent(Events::PatchProgress{100, 200, false, 25, 4, false});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(patching)"}));
    EXPECT_EQ(view.shown.back().patchDoneBytes, 100u);
    EXPECT_EQ(view.shown.back().patchTotalBytes, 200u);
    EXPECT_EQ(view.shown.back().bytesPerSecond, 25u);
    EXPECT_EQ(view.shown.back().secondsLeft, 4u);

    // The patched build equals the required one, so the controller asks the router again before
    // offering Play.
    controller.OnEvent(Events::PatchSucceeded{V1});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(checkingRouter)", "router.Check(2)"}));

    controller.OnEvent(Events::RouterAnswered{V1, false, 2});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(ready)", "clock.StartTimer(60000)"}));
    EXPECT_TRUE(view.shown.back().canPlay);

    controller.OnEvent(Events::PlayRequested{});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(confirmingLaunch)", "router.Check(3)"}));

    // Set before the event so that it fires inside Launch. GameStarted is then queued and handled
    // only after the launch command returns.
    launcher.reply = Send(Events::GameStarted{});
    controller.OnEvent(Events::RouterAnswered{V1, false, 3});
    // settings.Load comes after the launching view and just before Launch, because the game's
    // switches are read at launch time. Default options add only " -fullscreen". The in-game timer
    // is 1800000 ms, thirty minutes.
    EXPECT_EQ(log.Take(), (Calls{"view.Show(launching)", "settings.Load",
                                 "launcher.Launch(" + kLaunchArguments + " -fullscreen)",
                                 "view.Show(gameRunning)", "clock.StartTimer(1800000)"}));

    controller.OnEvent(Events::GameExited{});
    // Leaving the game starts a fresh router check (4) rather than returning to ready directly.
    EXPECT_EQ(log.Take(), (Calls{"view.Show(checkingRouter)", "router.Check(4)"}));
}

TEST_F(ControllerTest, DirectReplyWaitsUntilEveryCommandOfTheCurrentEventRan) {
    // After ReachReady the next check id is 2, which is the id the queued failure must carry to
    // count.
    ReachReady(controller);
    // The router fails at once, from inside Check; the self-update check that the same timer
    // asked for must still go out first, and the failure is handled after it.
    router.reply = Send(Events::RouterUnreachable{2});
    // In ready the timer asks for the router check first and the self-update check second. The
    // view is shown even though the phase stays ready.
    controller.OnEvent(Events::TimerFired{});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(ready)", "router.Check(2)", "selfUpdater.Check",
                                 "view.Show(routerUnreachable)", "clock.StartTimer(5000)"}));
}

// A component that throws out of a command: the exception reaches the caller of OnEvent, and the
// next event is still dispatched (the controller does not stay "busy" and queue it for ever).
TEST_F(ControllerTest, DispatchingGoesOnAfterAComponentThrows) {
    // Reaches the router-check step with an empty log, so only the throwing call is recorded.
    controller.OnEvent(Events::Started{V1});
    log.Take();
    // The reply throws from inside router.Check, while the controller is dispatching.
    router.reply = [](IEventSink&) { throw std::runtime_error("the router client broke"); };
    EXPECT_THROW(controller.OnEvent(Events::SelfUpdateNotNeeded{}), std::runtime_error);
    // The view was already shown before the command that threw.
    EXPECT_EQ(log.Take(), (Calls{"view.Show(checkingRouter)", "router.Check(1)"}));

    // Check 1 is still awaited, so this answer is accepted and the controller moves on normally.
    controller.OnEvent(Events::RouterAnswered{V1, false, 1});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(ready)", "clock.StartTimer(60000)"}));
    EXPECT_EQ(controller.State().phase, Phase::ready);
}

TEST_F(ControllerTest, LateRouterAnswerIsShownButChangesNothing) {
    ReachReady(controller);
    // The timer starts check 2, which replaces check 1 as the awaited one.
    controller.OnEvent(Events::TimerFired{});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(ready)", "router.Check(2)", "selfUpdater.Check"}));

    const ControllerState before = controller.State();
    // An answer for check 1 no longer matches. Its maintenance and build are ignored, yet the view
    // is still shown, because every event is followed by a view update.
    controller.OnEvent(Events::RouterAnswered{V2, true, 1});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(ready)"}));
    EXPECT_EQ(controller.State().requiredVersion, before.requiredVersion);
    EXPECT_FALSE(controller.State().maintenance);

    // The answer for the awaited check with a new build starts a patch to it.
    controller.OnEvent(Events::RouterAnswered{V2, false, 2});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(patching)", "patcher.Update(1.2.3.5)"}));
}

TEST_F(ControllerTest, LauncherUpdateDuringAPatchRestartsAfterIt) {
    ReachReady(controller);
    controller.OnEvent(Events::RepairRequested{});
    // Answers check 2, which the repair request started. The matching build leads to a Repair
    // rather than an Update.
    controller.OnEvent(Events::RouterAnswered{V1, false, 2});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(checkingRouter)", "router.Check(2)",
                                 "view.Show(patching)", "patcher.Repair(1.2.3.4)"}));
    // A repair run starts in the verifying stage before any progress arrives.
    EXPECT_EQ(view.shown.back().repairStatus, "verifying");

    controller.OnEvent(Events::SelfUpdateReady{"2.0.0.0"});
    // A launcher update found during a patch only sets the waiting flag. The patch is not
    // interrupted.
    EXPECT_EQ(log.Take(), (Calls{"view.Show(patching)"}));

    controller.OnEvent(Events::PatchSucceeded{V1});
    // With the update waiting, success goes straight to the restart instead of another router
    // check.
    EXPECT_EQ(log.Take(), (Calls{"view.Show(restartingForSelfUpdate)", "selfUpdater.Apply"}));
    EXPECT_FALSE(controller.State().pendingCheckId.has_value());
}

TEST_F(ControllerTest, FailedLaunchFromInsideLaunchKeepsTheGraphicsDetectFlag) {
    settings.options = {.windowMode = true, .safeMode = true, .graphicsDetectPending = true};
    ReachReady(controller);

    controller.OnEvent(Events::PlayRequested{});
    // Set after PlayRequested so that it fires on Launch rather than on router.Check.
    launcher.reply = Send(Events::LaunchFailed{"The game could not be started."});
    controller.OnEvent(Events::RouterAnswered{V1, false, 2});
    EXPECT_EQ(log.Take(),
              (Calls{"view.Show(confirmingLaunch)", "router.Check(2)", "view.Show(launching)",
                     "settings.Load",
                     "launcher.Launch(" + kLaunchArguments +
                         " -windowed -TavSafeMode -TavGraphicsDetect)",
                     "view.Show(ready: The game could not be started.)",
                     "clock.StartTimer(60000)"}));
    // The game never started, so the client settings still ask for graphics detection next time.
    EXPECT_TRUE(settings.options.graphicsDetectPending);
    // A stray start report after the failure belongs to no start that asked for detection.
    controller.OnEvent(Events::GameStarted{});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(ready: The game could not be started.)"}));

    // The next start that succeeds clears the flag, before its view is shown.
    controller.OnEvent(Events::PlayRequested{});
    launcher.reply = Send(Events::GameStarted{});
    controller.OnEvent(Events::RouterAnswered{V1, false, 3});
    EXPECT_EQ(log.Take(),
              (Calls{"view.Show(confirmingLaunch)", "router.Check(3)", "view.Show(launching)",
                     "settings.Load",
                     "launcher.Launch(" + kLaunchArguments +
                         " -windowed -TavSafeMode -TavGraphicsDetect)",
                     "settings.SetGraphicsDetectPending(false)", "view.Show(gameRunning)",
                     "clock.StartTimer(1800000)"}));

    // With the flag clear, a later start neither asks for detection nor touches the flag.
    controller.OnEvent(Events::GameExited{});
    // Answers the check started by GameExited, returning to ready so that Play is accepted again.
    controller.OnEvent(Events::RouterAnswered{V1, false, 4});
    controller.OnEvent(Events::PlayRequested{});
    launcher.reply = Send(Events::GameStarted{});
    controller.OnEvent(Events::RouterAnswered{V1, false, 5});
    const Calls calls = log.Take();
    // Only the last four calls matter. The earlier ones repeat the flow already checked above.
    const Calls tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (Calls{"settings.Load",
                           "launcher.Launch(" + kLaunchArguments + " -windowed -TavSafeMode)",
                           "view.Show(gameRunning)", "clock.StartTimer(1800000)"}))
        << ::testing::PrintToString(calls);
}

TEST_F(ControllerTest, GameStartedThatArrivesLateStillClearsTheGraphicsDetectFlag) {
    // Here GameStarted comes as a separate, later event rather than from inside Launch.
    settings.options.graphicsDetectPending = true;
    ReachReady(controller);
    controller.OnEvent(Events::PlayRequested{});
    controller.OnEvent(Events::RouterAnswered{V1, false, 2});
    // Drops the calls up to and including Launch, which leaves the controller in launching.
    log.Take();
    controller.OnEvent(Events::GameStarted{});
    EXPECT_EQ(log.Take(), (Calls{"settings.SetGraphicsDetectPending(false)",
                                 "view.Show(gameRunning)", "clock.StartTimer(1800000)"}));
}

TEST_F(ControllerTest, WithoutClientSettingsLaunchesWithTheArgumentsAlone) {
    // Shares the fixture's fakes, so its calls land in the same log as the fixture's controller
    // would.
    LauncherController bare{TestSettings(), Components(nullptr)};
    ReachReady(bare);
    bare.OnEvent(Events::PlayRequested{});
    launcher.reply = Send(Events::GameStarted{});
    bare.OnEvent(Events::RouterAnswered{V1, false, 2});
    // No settings.Load and no switches: the arguments go to Launch exactly as GameArguments built
    // them.
    EXPECT_EQ(log.Take(), (Calls{"view.Show(confirmingLaunch)", "router.Check(2)",
                                 "view.Show(launching)", "launcher.Launch(" + kLaunchArguments + ")",
                                 "view.Show(gameRunning)", "clock.StartTimer(1800000)"}));
}

TEST_F(ControllerTest, WorksWithTheBuiltInSelfUpdaterThatRepliesDirectly) {
    // This built-in updater answers from inside its calls and does not log to the CallLog, so only
    // its effects appear.
    NoSelfUpdater none;
    LauncherController withNone{TestSettings(),
                                {router, none, patcher, launcher, clock, view, &settings}};
    withNone.OnEvent(Events::Started{V1});
    // Check answers at once that no update is needed. The router check follows within the same
    // OnEvent call, after the checkingSelfUpdate view.
    EXPECT_EQ(log.Take(), (Calls{"view.Show(checkingSelfUpdate)", "view.Show(checkingRouter)",
                                 "router.Check(1)"}));

    // A release found later cannot be applied by this build: the launcher goes on, with the
    // reason shown.
    withNone.OnEvent(Events::RouterAnswered{V1, false, 1});
    // In ready, an update found later triggers Apply. This updater answers it with a failure, so
    // the launcher returns to checking the router with the reason as its message.
    withNone.OnEvent(Events::SelfUpdateReady{"2.0.0.0"});
    EXPECT_EQ(log.Take(), (Calls{"view.Show(ready)", "clock.StartTimer(60000)",
                                 "view.Show(restartingForSelfUpdate)",
                                 "view.Show(checkingRouter: This launcher build cannot update "
                                 "itself.)",
                                 "router.Check(2)"}));
}

// The router failing again and again, driven through the real event loop with a hand-set
// monotonic clock: each retry waits longer, up to two minutes; an answer resets the count.
TEST(ControllerRetryTest, RouterFailuresRetryWithGrowingDelays) {
    // Monotonic time in nanoseconds, read by the loop through the lambda below.
    int64_t nowNs = 0;
    EventLoop loop([&nowNs] { return nowNs; });
    CallLog log;
    FakeRouterClient router{log};
    NoSelfUpdater selfUpdater;
    FakeContentPatcher patcher{log};
    FakeProcessLauncher launcher{log};
    FakeView view{log};
    // The event loop itself serves as the clock, so ArmTimer commands become real loop timers.
    LauncherController controller{TestSettings(),
                                  {router, selfUpdater, patcher, launcher, loop, view, nullptr}};

    // Post only queues the event. RunDue handles whatever is due at the current time.
    loop.Post(controller, Events::Started{V1});
    loop.RunDue();
    uint64_t checkId = 1;
    ASSERT_EQ(log.Take().back(), "router.Check(1)");
    // Each failure's delay is 5000 ms doubled per earlier failure, held at 120000 once doubling
    // would pass it.
    for (const int64_t delayMs : {5000, 10000, 20000, 40000, 80000, 120000, 120000}) {
        SCOPED_TRACE(delayMs);
        loop.Post(controller, Events::RouterUnreachable{checkId});
        loop.RunDue();
        EXPECT_EQ(log.Take(), (std::vector<std::string>{"view.Show(routerUnreachable)"}));
        EXPECT_EQ(loop.NextTimerDelay(), delayMs);

        // One millisecond short of the delay nothing is due yet. The final millisecond then fires
        // the timer, which starts the next check.
        nowNs += (delayMs - 1) * 1'000'000;
        loop.RunDue();
        EXPECT_TRUE(log.Take().empty());
        nowNs += 1'000'000;
        loop.RunDue();
        ++checkId;
        EXPECT_EQ(log.Take(), (std::vector<std::string>{"view.Show(checkingRouter)",
                                                        "router.Check(" +
                                                            std::to_string(checkId) + ")"}));
    }

    // A matching answer resets the failure count, and in ready the controller arms the 60000 ms
    // re-check.
    loop.Post(controller, Events::RouterAnswered{V1, false, checkId});
    loop.RunDue();
    EXPECT_EQ(loop.NextTimerDelay(), 60000);
    // Firing the re-check starts the next router check, whose id the failure below must carry.
    nowNs += 60000LL * 1'000'000;
    loop.RunDue();
    ++checkId;
    log.Take();
    loop.Post(controller, Events::RouterUnreachable{checkId});
    loop.RunDue();
    // After the reset, the first failure waits the base delay of 5000 ms again.
    EXPECT_EQ(loop.NextTimerDelay(), 5000);
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Tests PlayMode, which turns each launcher view into a step that may ask for Play or end the run
 * with an exit code. It also tests ViewJournal, which turns views into log lines. The last test
 * puts JournaledSelfUpdater between a scripted self-updater and a recording sink, to check that
 * each self-update outcome is logged and still forwarded in order. All views are built by hand, so
 * no controller, router or patcher runs.
 */
#include "app/play_mode.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

// Sets only the fields these cases vary; every other field of the view keeps its default.
LauncherView View(Phase phase, bool canPlay = false, std::string error = {}) {
    LauncherView view;
    view.phase = phase;
    view.canPlay = canPlay;
    view.error = std::move(error);
    return view;
}

// Each case gets a fresh PlayMode and feeds it its views in order; no step may both finish and ask
// for Play, and only the last step may finish. By the cases, the first ready view with Play
// allowed asks for Play once, even with an old error. A game that ran and came back to ready ends
// with 0, a failed update with 2, an unreachable router with 3, and a new error on ready after
// Play with 4.
TEST(PlayModeTest, EachSequenceOfViewsEndsWithItsExitCode) {
    struct Case {
        const char* name;
        std::vector<LauncherView> views;
        std::optional<int> finish;  // of the last view; every earlier view finishes nothing
        int playRequests;           // over the whole sequence
    };
    const Case cases[] = {
        {"the game ran and the launcher is ready again",
         {View(Phase::checkingRouter), View(Phase::ready, true), View(Phase::confirmingLaunch),
          View(Phase::launching), View(Phase::gameRunning), View(Phase::checkingRouter),
          View(Phase::ready, true)},
         0, 1},
        {"the update failed", {View(Phase::patching), View(Phase::patchFailed, false, "x")}, 2, 0},
        {"the router is unreachable at the first check", {View(Phase::checkingRouter),
                                                          View(Phase::routerUnreachable)},
         3, 0},
        {"Play came back to ready with an error",
         {View(Phase::ready, true), View(Phase::confirmingLaunch),
          View(Phase::ready, true, "The game could not be started.")},
         4, 1},
        {"an error already shown before Play was asked for does not count",
         {View(Phase::ready, true, "old")}, std::nullopt, 1},
        {"maintenance: ready without Play waits", {View(Phase::ready), View(Phase::checkingRouter),
                                                   View(Phase::ready)},
         std::nullopt, 0},
        {"the router fails after the game ran: still 3",
         {View(Phase::ready, true), View(Phase::gameRunning), View(Phase::routerUnreachable)}, 3,
         1},
        {"Play is not asked for again after the game ran",
         {View(Phase::ready, true), View(Phase::gameRunning), View(Phase::checkingRouter, true)},
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        PlayMode mode;
        int requests = 0;
        std::optional<int> finish;
        for (size_t i = 0; i < c.views.size(); ++i) {
            const PlayMode::Step step = mode.OnView(c.views[i]);
            requests += step.requestPlay ? 1 : 0;
            EXPECT_FALSE(step.finish && step.requestPlay) << c.name;
            if (i + 1 < c.views.size()) {
                EXPECT_FALSE(step.finish) << c.name << ", view " << i;
            }
            // Overwritten on each view, so after the loop it holds only the last view's finish.
            finish = step.finish;
        }
        EXPECT_EQ(finish, c.finish) << c.name;
        EXPECT_EQ(requests, c.playRequests) << c.name;
    }
}

// By the expected lines, each new phase logs one line with both versions, and a change of patch
// fraction alone logs nothing. A new error logs one message line after its phase line, and the
// same view recorded twice adds nothing. Clearing the error logs nothing, and maintenance appends
// ", maintenance" to the phase line.
TEST(ViewJournalTest, LogsEachChangeOfPhaseAndEachNewMessageOnce) {
    std::vector<std::string> lines;
    ViewJournal journal([&](std::string_view line) { lines.emplace_back(line); });
    LauncherView view = View(Phase::patching);
    view.requiredVersion = "1.0.0.2";
    view.installedVersion = "1.0.0.1";
    journal.Record(view);
    view.patchFraction = 0.5;  // progress alone is not logged
    journal.Record(view);
    view.phase = Phase::patchFailed;
    view.error = "Nothing is published at x.";
    journal.Record(view);
    journal.Record(view);
    view.phase = Phase::ready;
    view.error.clear();
    view.maintenance = true;
    journal.Record(view);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Launcher phase: patching, installed 1.0.0.1, required 1.0.0.2",
                         "Launcher phase: patchFailed, installed 1.0.0.1, required 1.0.0.2",
                         "Launcher message: Nothing is published at x.",
                         "Launcher phase: ready, installed 1.0.0.1, required 1.0.0.2, maintenance",
                     }));
}

// Answers each Check and Apply at once with the next event of its script, as NoSelfUpdater does.
class ScriptedSelfUpdater final : public ISelfUpdater {
public:
    explicit ScriptedSelfUpdater(std::vector<LauncherEvent> script) : script_(std::move(script)) {}
    // at() throws std::out_of_range once the script is used up, so a test that calls more often
    // than it scripted fails instead of reading past the end.
    void Check(IEventSink& sink) override { sink.OnEvent(script_.at(next_++)); }
    void Apply(IEventSink& sink) override { sink.OnEvent(script_.at(next_++)); }

private:
    std::vector<LauncherEvent> script_;
    size_t next_ = 0;
};

struct RecordingSink final : IEventSink {
    // index() is the position of the event's alternative in the LauncherEvent variant, so only the
    // kinds of events are compared, not their contents.
    std::vector<size_t> received;  // the events' alternative indices
    void OnEvent(const LauncherEvent& event) override { received.push_back(event.index()); }
};

// The three Check calls take the first three scripted events and Apply takes the fourth. The
// not-needed outcome reaches the controller without a log line. The single Apply call yields two
// lines: the restart into the version the earlier Ready carried, then the failure.
TEST(ViewJournalTest, EverySelfUpdateOutcomeReachesTheLogWithItsMessageAndThenTheController) {
    std::vector<std::string> lines;
    ViewJournal journal([&](std::string_view line) { lines.emplace_back(line); });
    const std::vector<LauncherEvent> script = {
        Events::SelfUpdateNotNeeded{},
        Events::SelfUpdateCheckFailed{"Cannot check for a launcher update: no such file."},
        Events::SelfUpdateReady{"1.0.0.2"},
        Events::SelfUpdateFailed{"The launcher 1.0.0.2 did not start; staying on 1.0.0.1."},
    };
    ScriptedSelfUpdater updater(script);
    JournaledSelfUpdater journaled(updater, journal);
    RecordingSink controller;
    journaled.Check(controller);
    journaled.Check(controller);
    journaled.Check(controller);
    journaled.Apply(controller);
    EXPECT_EQ(controller.received, (std::vector<size_t>{2, 3, 1, 4}));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Launcher update check failed: Cannot check for a launcher update: "
                         "no such file.",
                         "Launcher update found: 1.0.0.2 is downloaded and verified",
                         "Launcher update: restarting into 1.0.0.2",
                         "Launcher update failed: The launcher 1.0.0.2 did not start; staying "
                         "on 1.0.0.1.",
                     }));
}

}  // namespace
}  // namespace Tav::Launcher

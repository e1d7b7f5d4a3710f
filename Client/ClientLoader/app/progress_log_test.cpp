#include "app/progress_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tav::Launcher {
namespace {

// Speed and time left stay empty unless given, and Figures then leaves them out of the line.
LauncherView Patching(double fraction, std::optional<uint64_t> speed = {}, std::optional<uint64_t> left = {}) {
    LauncherView view;
    view.phase = Phase::patching;
    view.installedVersion = "1.0.0.1";
    view.requiredVersion = "1.0.0.2";
    view.patchFraction = fraction;
    view.patchTotalBytes = 812000000;
    view.patchDoneBytes = static_cast<uint64_t>(fraction * 812000000);
    view.bytesPerSecond = speed;
    view.secondsLeft = left;
    return view;
}

LauncherView InPhase(Phase phase) {
    LauncherView view;
    view.phase = phase;
    view.requiredVersion = "1.0.0.2";
    return view;
}

struct ProgressLogTest : ::testing::Test {
    std::vector<std::string> lines;
    std::string terminal;
    int64_t nowMs = 1000;
    // The callbacks capture this, so the ProgressLog must not outlive the fixture. With onTerminal
    // false the Terminal is empty and only log lines come out.
    ProgressLog Make(bool onTerminal) {
        return ProgressLog([this](std::string_view line) { lines.emplace_back(line); }, [this] { return nowMs; },
                           onTerminal ? ProgressLog::Terminal([this](const std::string& text) { terminal += text; })
                                      : ProgressLog::Terminal());
    }
};

// Each tenth once (with the figures of the view that reached it), then the whole update with its time and average speed once it has succeeded.
TEST_F(ProgressLogTest, TellsEachTenthAndTheEndOfASuccessfulUpdate) {
    ProgressLog progress = Make(false);
    progress.OnView(InPhase(Phase::checkingRouter));
    // Starts the update with the clock at 1000, so the end line measures its time from here.
    progress.OnView(Patching(0.0));
    // Still tenth 0, so nothing is logged.
    progress.OnView(Patching(0.05, 12400000, 62));
    progress.OnView(Patching(0.12, 12400000, 58));
    progress.OnView(Patching(0.19, 12400000, 52));
    // Jumps from tenth 1 to tenth 4; tenths 2 and 3 are never logged.
    progress.OnView(Patching(0.41, 19800000, 25));
    progress.OnView(Patching(0.99, 19800000, 0));
    nowMs += 41234;
    // Tenth 10 is left to the end line: 41234 ms for 812000000 bytes gives "41 s" and "19.7 MB/s".
    progress.OnView(Patching(1.0, 19800000, 0));
    // Leaving patching after a complete download writes the end line.
    progress.OnView(InPhase(Phase::checkingRouter));
    progress.OnView(InPhase(Phase::ready));
    EXPECT_THAT(lines, ::testing::ElementsAre("Update to 1.0.0.2: 12 % of 812 MB, 12.4 MB/s, less than a minute left",
                                              "Update to 1.0.0.2: 41 % of 812 MB, 19.8 MB/s, less than a minute left",
                                              "Update to 1.0.0.2: 99 % of 812 MB, 19.8 MB/s, less than a minute left",
                                              "Update to 1.0.0.2: 812 MB in 41 s, 19.7 MB/s"));
}

// Comparing the installed files is told once, before the download's own lines, and is not part
// of them: the download's tenths and its time start with the download. Each update tells it anew.
TEST_F(ProgressLogTest, ComparingInstalledFilesIsToldOnceBeforeTheDownload) {
    ProgressLog progress = Make(true);
    const auto comparing = [](double fraction) {
        LauncherView view = Patching(fraction);
        view.comparing = true;
        return view;
    };
    for (int update = 0; update < 2; ++update) {
        // Each pass uses the callers' order for a view: Clear, then OnView, then Draw.
        for (const LauncherView& view : {comparing(0.0), comparing(0.5), comparing(1.0), Patching(0.0)}) {
            progress.Clear();
            progress.OnView(view);
            progress.Draw(view);
        }
        nowMs += 2000;
        // The compare views set no start time; Patching(0.0) did. So the update took the 2000 ms
        // added since then: 812000000 bytes in "2.0 s", "406.0 MB/s".
        progress.OnView(Patching(1.0));
        progress.OnView(InPhase(Phase::ready));
    }
    EXPECT_THAT(lines, ::testing::ElementsAre("Comparing installed files for the update to 1.0.0.2",
                                              "Update to 1.0.0.2: 812 MB in 2.0 s, 406.0 MB/s",
                                              "Comparing installed files for the update to 1.0.0.2",
                                              "Update to 1.0.0.2: 812 MB in 2.0 s, 406.0 MB/s"));
    EXPECT_THAT(terminal, ::testing::HasSubstr("\rComparing installed files for the update to 1.0.0.2: 50 %\x1b[K"));
}

TEST_F(ProgressLogTest, AFailedUpdateOrARepairsVerificationHasNoEndLine) {
    ProgressLog progress = Make(false);
    progress.OnView(Patching(1.0));
    // The download reached 1.0, but the failed phase drops it without an end line.
    progress.OnView(InPhase(Phase::patchFailed));
    LauncherView verifying = Patching(0.5);
    verifying.repairStatus = "verifying";
    // With repairStatus set the view is not a download, so it starts no update for the ready view
    // to end.
    progress.OnView(verifying);
    progress.OnView(InPhase(Phase::ready));
    // The streamed front() runs only when the check fails, so it never reads an empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
}

// On a terminal one line follows the update in place and is taken away before other lines.
TEST_F(ProgressLogTest, ATerminalKeepsOneLineUpdatedInPlace) {
    ProgressLog progress = Make(true);
    // At 2 % no tenth is reached, so only the terminal line is drawn, without speed. In the second
    // view, 850400 B/s shows as "850 KB/s" and 7500 s as about 2 hours 5 minutes.
    for (const LauncherView& view : {Patching(0.02), Patching(0.03, 850400, 7500)}) {
        progress.Clear();
        progress.OnView(view);
        progress.Draw(view);
    }
    progress.Clear();
    // Writes nothing, because the first Clear already took the line away.
    progress.Clear();
    EXPECT_EQ(terminal,
              "\rUpdate to 1.0.0.2: 2 % of 812 MB\x1b[K"
              "\r\x1b[K"
              "\rUpdate to 1.0.0.2: 3 % of 812 MB, 850 KB/s, about 2 hours 5 minutes left\x1b[K"
              "\r\x1b[K");
}

TEST(ProgressLogWordsTest, SizesSpeedsAndTimesInThePlayersTerms) {
    EXPECT_EQ(ProgressLog::Sizes(812000000), "812 MB");
    EXPECT_EQ(ProgressLog::Sizes(5400000), "5.4 MB");
    EXPECT_EQ(ProgressLog::Sizes(463572), "464 KB");
    EXPECT_EQ(ProgressLog::Sizes(3200000000), "3.2 GB");
    EXPECT_EQ(ProgressLog::Speed(12400000), "12.4 MB/s");
    EXPECT_EQ(ProgressLog::Speed(999), "1 KB/s");
    EXPECT_EQ(ProgressLog::TimeLeft(59), "less than a minute left");
    EXPECT_EQ(ProgressLog::TimeLeft(185), "about 3 minutes left");
    EXPECT_EQ(ProgressLog::TimeLeft(89), "about 1 minute left");
    EXPECT_EQ(ProgressLog::TimeLeft(7200), "about 2 hours left");
}

}  // namespace
}  // namespace Tav::Launcher

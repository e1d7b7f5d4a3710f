#include "patching/progress_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace Tav::Launcher {
namespace {

struct ProgressSink : IEventSink {
    std::vector<Events::PatchProgress> events;
    void OnEvent(const LauncherEvent& event) override {
        events.push_back(std::get<Events::PatchProgress>(event));
    }
};

// doneBytes, totalBytes, verifying
using Progress = std::tuple<uint64_t, uint64_t, bool>;

struct ReporterTest : ::testing::Test {
    EventLoop loop;
    ProgressSink sink;
    int64_t now = 0;  // the reporter's clock, moved by each step
    std::vector<Progress> Delivered() {
        loop.RunDue();
        std::vector<Progress> figures;
        for (const auto& event : std::exchange(sink.events, {})) {
            figures.emplace_back(event.doneBytes, event.totalBytes, event.verifying);
        }
        return figures;
    }
};

TEST_F(ReporterTest, FirstAddPostsEvenWithNothingDoneAndTheClockAtZero) {
    ProgressReporter reporter(loop, sink, 1000, true, [&] { return now; });
    reporter.Add(0);
    EXPECT_THAT(Delivered(), ::testing::ElementsAre(Progress{0, 1000, true}));
}

TEST_F(ReporterTest, EventsAreThrottledTo250Milliseconds) {
    ProgressReporter reporter(loop, sink, 1000, false, [&] { return now; });
    struct Step {
        int64_t at;
        uint64_t add;
        bool posts;
    } steps[] = {
        {5, 10, true},            // the first always posts
        {100'000'000, 10, false},
        {250'000'004, 10, false},  // 249'999'999 ns after the first event
        {250'000'005, 10, true},   // 250 ms after it
        {400'000'000, 10, false},
        {500'000'005, 10, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        now = step.at;
        reporter.Add(step.add);
        EXPECT_EQ(Delivered().size(), step.posts ? 1u : 0u);
    }
    reporter.AddQuietly(5);
    EXPECT_TRUE(Delivered().empty());
    reporter.ReportNow();
    EXPECT_THAT(Delivered(), ::testing::ElementsAre(Progress{65, 1000, false}));
}

TEST_F(ReporterTest, DoneNeverShowsAboveTheTotalNorBelowZero) {
    ProgressReporter reporter(loop, sink, 100, false, [&] { return now += 300'000'000; });
    reporter.Add(150);
    reporter.Remove(40);
    reporter.ReportNow();
    reporter.Remove(500);
    reporter.ReportNow();
    EXPECT_THAT(Delivered(), ::testing::ElementsAre(Progress{100, 100, false},
                                                    Progress{100, 100, false},
                                                    Progress{0, 100, false}));
    EXPECT_EQ(reporter.Done(), 0u);
}

// The speed counts the bytes received now (Add), not those found on disk (AddQuietly); it is said
// once 2 s have been measured, follows the last 5 s, and gives the time left at that speed. A
// repair's verification has none.
TEST_F(ReporterTest, DownloadsCarryTheSpeedOfTheLastSecondsAndTheTimeLeft) {
    constexpr int64_t kSecond = 1'000'000'000;
    ProgressReporter reporter(loop, sink, 100'000'000, false, [&] { return now; });
    const auto at = [&](int64_t when, uint64_t bytes) {
        now = when;
        reporter.Add(bytes);
        loop.RunDue();
        return std::exchange(sink.events, {});
    };
    reporter.AddQuietly(40'000'000);  // parts an earlier run left
    ASSERT_EQ(at(0, 0).size(), 1u);
    const auto early = at(kSecond, 1'000'000);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].bytesPerSecond, std::nullopt) << "not measured long enough";
    EXPECT_EQ(early[0].secondsLeft, std::nullopt);
    // 1 MB a second for 4 s: 4 MB received, 44 MB done, 56 MB left.
    for (int second = 2; second < 4; ++second) (void)at(second * kSecond, 1'000'000);
    const auto steady = at(4 * kSecond, 1'000'000);
    ASSERT_EQ(steady.size(), 1u);
    EXPECT_EQ(steady[0].doneBytes, 44'000'000u);
    EXPECT_EQ(steady[0].bytesPerSecond, 1'000'000u);
    EXPECT_EQ(steady[0].secondsLeft, 56u);
    // 3 MB a second from then on: after 5 s the old pace is out of the window.
    for (int second = 5; second < 9; ++second) (void)at(second * kSecond, 3'000'000);
    const auto faster = at(9 * kSecond, 3'000'000);
    ASSERT_EQ(faster.size(), 1u);
    EXPECT_EQ(faster[0].bytesPerSecond, 3'000'000u);
    EXPECT_EQ(faster[0].secondsLeft, (100'000'000u - 59'000'000u + 1'500'000u) / 3'000'000u);

    ProgressReporter verifying(loop, sink, 1000, true, [&] { return now; });
    now = 20 * kSecond;
    verifying.Add(10);
    now = 30 * kSecond;
    verifying.Add(10);
    loop.RunDue();
    for (const auto& event : sink.events) EXPECT_EQ(event.bytesPerSecond, std::nullopt);
}

// Bytes copied from the installed files (a delta's unchanged pieces) move the bar and post like
// received ones, but the speed is the line's alone; the time left follows the bar's pace, copies
// included, so it does not wait out at the line's speed what the disk copies in a moment.
TEST_F(ReporterTest, CopiedBytesMoveTheBarAndTheTimeLeftButNotTheSpeed) {
    constexpr int64_t kSecond = 1'000'000'000;
    ProgressReporter reporter(loop, sink, 100'000'000, false, [&] { return now; });
    reporter.Add(0);
    for (int second = 1; second <= 4; ++second) {
        now = second * kSecond;
        reporter.Add(1'000'000);
        reporter.AddCopied(9'000'000);
    }
    loop.RunDue();
    const auto events = std::exchange(sink.events, {});
    ASSERT_EQ(events.size(), 5u);  // the copies posted nothing the throttle did not allow
    // 4 MB received and 36 MB copied in 4 s: 1 MB/s on the line, 10 MB/s on the bar.
    EXPECT_EQ(events.back().doneBytes, 4'000'000u + 27'000'000u);  // the last copy came after it
    EXPECT_EQ(events.back().bytesPerSecond, 1'000'000u);
    reporter.ReportNow();
    loop.RunDue();
    const auto last = std::exchange(sink.events, {});
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].doneBytes, 40'000'000u);
    EXPECT_EQ(last[0].bytesPerSecond, 1'000'000u);
    EXPECT_EQ(last[0].secondsLeft, 6u);  // 60 MB at 10 MB/s
    EXPECT_FALSE(last[0].comparing);

    // A delta that falls back to its smaller compressed copy takes the difference off the total.
    reporter.Shrink(50'000'000);
    reporter.ReportNow();
    loop.RunDue();
    EXPECT_EQ(std::exchange(sink.events, {}).at(0).totalBytes, 50'000'000u);
}

// The comparing pass is told as such and, like a verification, has no speed.
TEST_F(ReporterTest, AComparingPassIsToldAsSuchWithoutASpeed) {
    constexpr int64_t kSecond = 1'000'000'000;
    ProgressReporter reporter(loop, sink, 0, ProgressReporter::Kind::comparing, [&] { return now; });
    reporter.Grow(1000);
    reporter.Add(0);
    now = 10 * kSecond;
    reporter.Add(500);
    loop.RunDue();
    ASSERT_EQ(sink.events.size(), 2u);
    for (const auto& event : sink.events) {
        EXPECT_TRUE(event.comparing);
        EXPECT_FALSE(event.verifying);
        EXPECT_EQ(event.bytesPerSecond, std::nullopt);
        EXPECT_EQ(event.totalBytes, 1000u);
    }
    EXPECT_EQ(sink.events.back().doneBytes, 500u);
}

}  // namespace
}  // namespace Tav::Launcher

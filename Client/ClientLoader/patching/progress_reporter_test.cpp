#include "patching/progress_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace Tav::Launcher

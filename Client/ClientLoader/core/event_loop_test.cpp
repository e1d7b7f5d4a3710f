/*
 * Drives EventLoop from the tests alone, standing in for the UI thread by calling RunDue directly
 * and for workers with std::thread. Each test builds its own loop on a FakeClock, so a timer
 * becomes due only when the test calls Advance and never needs a sleep. RecordingSink turns each
 * delivery into an Item, which makes order and count a plain vector comparison. The tests cover
 * posting order, events posted during a pump, ordering across threads, the wake handler's calls
 * and its safe replacement, and the single timer's rounding, firing, replacement, suppression and
 * saturation.
 */
#include "core/event_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

// Timer delays are given in milliseconds but the clock counts nanoseconds, so Advance(250 * kMs -
// 1) lands one nanosecond before a 250 ms deadline.
constexpr int64_t kMs = 1'000'000;  // nanoseconds

// A monotonic clock that only moves when the test says so.
struct FakeClock {
    std::atomic<int64_t> now{1'000 * kMs};
    // The lambda captures this, so the FakeClock must outlive the loop it is handed to; each test
    // declares the clock before the loop so it is destroyed after it.
    EventLoop::MonotonicClock Function() {
        return [this] { return now.load(); };
    }
    void Advance(int64_t ns) { now += ns; }
};

// Records what reaches it: PatchProgress events as (totalBytes, doneBytes) = (source, sequence),
// TimerFired as source -1. An optional hook runs inside OnEvent.
class RecordingSink final : public IEventSink {
public:
    // source and sequence come from the PatchProgress fields that Tagged fills, and {-1, 0} marks
    // a TimerFired.
    struct Item {
        int64_t source;
        uint64_t sequence;
        friend bool operator==(const Item&, const Item&) = default;
    };
    void OnEvent(const LauncherEvent& event) override {
        if (const auto* progress = std::get_if<Events::PatchProgress>(&event)) {
            items.push_back({static_cast<int64_t>(progress->totalBytes), progress->doneBytes});
        } else if (std::holds_alternative<Events::TimerFired>(event)) {
            items.push_back({-1, 0});
        } else {
            ADD_FAILURE() << "unexpected event " << event.index();
        }
        // The hook runs after the item is recorded, so inside the hook items.size() already counts
        // the event being delivered.
        if (hook) {
            hook(event);
        }
    }
    // Counts only the {-1, 0} items, so PatchProgress events never add to it.
    size_t timerFirings() const {
        return static_cast<size_t>(std::count(items.begin(), items.end(), Item{-1, 0}));
    }
    std::vector<Item> items;
    std::function<void(const LauncherEvent&)> hook;
};

// The aggregate is positional: the sequence goes into doneBytes and the source into totalBytes,
// which is how OnEvent reads them back.
LauncherEvent Tagged(uint64_t source, uint64_t sequence) {
    return Events::PatchProgress{sequence, source, false, {}, {}, false};
}

// Two sinks share one queue: each gets its own events in posting order, and the second RunDue
// delivers nothing because the first swapped the whole queue out.
TEST(EventLoopTest, DeliversPostsInOrderOnlyWhenPumped) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink a;
    RecordingSink b;
    loop.Post(a, Tagged(1, 1));
    loop.Post(b, Tagged(1, 2));
    loop.Post(a, Tagged(1, 3));
    EXPECT_TRUE(a.items.empty());  // no wake handler: nothing runs until a pump
    loop.RunDue();
    EXPECT_EQ(a.items, (std::vector<RecordingSink::Item>{{1, 1}, {1, 3}}));
    EXPECT_EQ(b.items, (std::vector<RecordingSink::Item>{{1, 2}}));
    loop.RunDue();
    EXPECT_EQ(a.items.size(), 2u);
}

TEST(EventLoopTest, EventsPostedDuringDeliveryWaitForTheNextPump) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink sink;
    // The hook posts while the first event is being delivered; RunDue already swapped the queue
    // out, so {1, 3} lands in the fresh queue and waits for the second pump.
    sink.hook = [&](const LauncherEvent&) {
        if (sink.items.size() == 1) {
            loop.Post(sink, Tagged(1, 3));
        }
    };
    loop.Post(sink, Tagged(1, 1));
    loop.Post(sink, Tagged(1, 2));
    loop.RunDue();
    EXPECT_EQ(sink.items, (std::vector<RecordingSink::Item>{{1, 1}, {1, 2}}));
    loop.RunDue();
    EXPECT_EQ(sink.items, (std::vector<RecordingSink::Item>{{1, 1}, {1, 2}, {1, 3}}));
}

TEST(EventLoopTest, PostsFromTwoThreadsArriveInLockOrder) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink sink;
    // The threads take turns, each waiting for the other's post to return first, so the order in
    // which Post took the lock is known: 1 (A), 2 (B), 3 (A), 4 (B).
    std::promise<void> aPosted1, bPosted2, aPosted3;
    // a posts 1 and 3 and b posts 2 and 4; each waits on the other's promise, so Post calls can
    // never overlap and the lock order is fixed.
    std::thread a([&] {
        loop.Post(sink, Tagged(1, 1));
        aPosted1.set_value();
        bPosted2.get_future().wait();
        loop.Post(sink, Tagged(1, 3));
        aPosted3.set_value();
    });
    std::thread b([&] {
        aPosted1.get_future().wait();
        loop.Post(sink, Tagged(2, 2));
        bPosted2.set_value();
        aPosted3.get_future().wait();
        loop.Post(sink, Tagged(2, 4));
    });
    a.join();
    b.join();
    loop.RunDue();
    EXPECT_EQ(sink.items, (std::vector<RecordingSink::Item>{{1, 1}, {2, 2}, {1, 3}, {2, 4}}));
}

TEST(EventLoopTest, ConcurrentPostsWhilePumpingLoseNothingAndKeepEachThreadsOrder) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink sink;
    std::atomic<int> wakes{0};
    // With a handler installed, every Post calls it exactly once, which the count at the end
    // checks.
    loop.SetWakeHandler([&] { ++wakes; });
    constexpr uint64_t kPerThread = 2000;
    std::vector<std::thread> posters;
    for (uint64_t source = 0; source < 3; ++source) {
        posters.emplace_back([&, source] {
            for (uint64_t i = 0; i < kPerThread; ++i) {
                loop.Post(sink, Tagged(source, i));
            }
        });
    }
    // Pump on this thread, as the UI thread does, while the workers post.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Pumps until all 6000 events have arrived or 30 seconds pass, so a lost event fails the
    // assertion below instead of hanging the test.
    while (sink.items.size() < 3 * kPerThread && std::chrono::steady_clock::now() < deadline) {
        loop.RunDue();
    }
    for (auto& poster : posters) {
        poster.join();
    }
    // Posts made after the loop's last pump are still queued; this final pump picks them up.
    loop.RunDue();
    ASSERT_EQ(sink.items.size(), 3 * kPerThread);
    EXPECT_EQ(wakes.load(), static_cast<int>(3 * kPerThread));
    uint64_t next[3] = {0, 0, 0};
    for (const auto& item : sink.items) {
        // Each thread posts 0, 1, 2 … in order, so each source's sequences must arrive
        // consecutively from 0; any gap or swap means an event was lost or reordered.
        ASSERT_EQ(item.sequence, next[item.source]) << "source " << item.source;
        ++next[item.source];
    }
}

TEST(EventLoopTest, WakeHandlerRunsOutsideTheLockForPostsAndTimers) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink sink;
    int wakes = 0;
    // A handler that uses the loop itself would deadlock if it were called under the lock.
    loop.SetWakeHandler([&] {
        ++wakes;
        (void)loop.NextTimerDelay();
        if (wakes == 1) {
            loop.Post(sink, Tagged(1, 2));
        }
    });
    loop.Post(sink, Tagged(1, 1));
    // Post {1, 1} wakes once, and the handler's own Post {1, 2} wakes a second time.
    EXPECT_EQ(wakes, 2);
    loop.StartTimer(5, sink);
    EXPECT_EQ(wakes, 3);
    loop.SetWakeHandler({});
    loop.Post(sink, Tagged(1, 3));
    // With the handler removed, Wake returns before calling anything, so the count stays at 3.
    EXPECT_EQ(wakes, 3);
    loop.RunDue();
    // The 5 ms timer never fires because the fake clock is not advanced, so only the three posts
    // arrive.
    EXPECT_EQ(sink.items, (std::vector<RecordingSink::Item>{{1, 1}, {1, 2}, {1, 3}}));
}

TEST(EventLoopTest, RemovingTheWakeHandlerWaitsForAWorkerInsideTheOldOne) {
    // The composition removes the handler and then destroys what it points at; a worker that
    // is still inside the old handler must have left it by then.
    EventLoop loop;
    RecordingSink sink;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> handlerReturned{false};
    loop.SetWakeHandler([&] {
        entered.set_value();
        released.wait();
        handlerReturned = true;
    });
    // The worker's Post calls Wake, which enters the handler and blocks there until release is
    // set.
    std::thread worker([&] { loop.Post(sink, Tagged(1, 1)); });
    entered.get_future().wait();

    std::atomic<bool> removed{false};
    bool returnedWhileInside = true;
    // SetWakeHandler({}) moves the worker's pending call into wakesOfReplaced_ and must block on
    // wakeDone_ until that count returns to zero.
    std::thread remover([&] {
        loop.SetWakeHandler({});
        returnedWhileInside = !handlerReturned;
        removed = true;
    });
    // Give a faulty SetWakeHandler the chance to return early; a sound one cannot.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed);
    // The handler returns, and Wake's Leave sees a newer handler generation, counts the call out
    // of wakesOfReplaced_ and notifies the waiting remover.
    release.set_value();
    remover.join();
    worker.join();
    // handlerReturned is set inside the handler, before Leave counts the call out, so a remover
    // that waited correctly always reads it as true.
    EXPECT_FALSE(returnedWhileInside);

    // A handler installed afterwards is called; replacing it while nobody is inside returns
    // at once, also when the handler threw.
    int calls = 0;
    // When the handler throws, Leave still runs during unwinding and counts the call out of
    // wakesOfCurrent_, so the removal below waits for nothing.
    loop.SetWakeHandler([&] {
        ++calls;
        throw std::runtime_error("wake failed");
    });
    EXPECT_THROW(loop.Post(sink, Tagged(1, 2)), std::runtime_error);
    loop.SetWakeHandler({});
    EXPECT_EQ(calls, 1);
}

TEST(EventLoopTest, NextTimerDelayRoundsPartialMillisecondsUp) {
    struct Case {
        int64_t delayMs;
        int64_t elapsedNs;
        int64_t expectedMs;
    };
    // Worked case {10, 1}: 9,999,999 ns are left, which is 9 whole ms plus a remainder, so the
    // answer is 10. With {10, kMs} exactly 9,000,000 ns are left, giving 9.
    const Case cases[] = {
        {10, 0, 10},
        {10, 1, 10},                // 9.999999 ms left
        {10, kMs - 1, 10},
        {10, kMs, 9},
        {10, 9 * kMs + 1, 1},       // 0.999999 ms left
        {10, 10 * kMs, 0},          // due now
        {10, 11 * kMs, 0},          // overdue
        {0, 0, 0},
        {-5, 0, 0},                 // a negative delay is simply due
        {1'800'000, 0, 1'800'000},  // the longest of the controller's timers
    };
    // Each case gets a fresh clock and loop, so the nullopt check always runs before any timer is
    // armed.
    for (const auto& c : cases) {
        FakeClock clock;
        EventLoop loop(clock.Function());
        RecordingSink sink;
        EXPECT_EQ(loop.NextTimerDelay(), std::nullopt);
        loop.StartTimer(c.delayMs, sink);
        clock.Advance(c.elapsedNs);
        EXPECT_EQ(loop.NextTimerDelay(), c.expectedMs)
            << "delay " << c.delayMs << " ms after " << c.elapsedNs << " ns";
    }
}

TEST(EventLoopTest, TimerFiresOnceAtItsDeadlineNeverBefore) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink sink;
    loop.StartTimer(250, sink);
    // One nanosecond before the deadline: RunDue compares now >= deadline, so nothing fires yet.
    clock.Advance(250 * kMs - 1);
    loop.RunDue();
    EXPECT_EQ(sink.timerFirings(), 0u);
    clock.Advance(1);
    loop.RunDue();
    EXPECT_EQ(sink.timerFirings(), 1u);
    // Firing disarms the timer, so it cannot fire again however far the clock moves.
    EXPECT_EQ(loop.NextTimerDelay(), std::nullopt);
    clock.Advance(1000 * kMs);
    loop.RunDue();
    EXPECT_EQ(sink.timerFirings(), 1u);
}

TEST(EventLoopTest, ZeroDelayIsDueAtTheNextPump) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink sink;
    // A zero delay sets the deadline to now itself, which already meets now >= deadline.
    loop.StartTimer(0, sink);
    EXPECT_EQ(loop.NextTimerDelay(), 0);
    loop.RunDue();
    EXPECT_EQ(sink.timerFirings(), 1u);
}

TEST(EventLoopTest, ArmingAgainReplacesTheTimerAndItsSink) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink first;
    RecordingSink second;
    loop.StartTimer(60'000, first);
    clock.Advance(1000 * kMs);
    // Re-arming replaces both the deadline and the sink: 5000 ms from the new now, sent to second.
    loop.StartTimer(5'000, second);
    EXPECT_EQ(loop.NextTimerDelay(), 5'000);
    clock.Advance(5'000 * kMs - 1);
    loop.RunDue();
    EXPECT_EQ(second.timerFirings(), 0u);
    clock.Advance(1);
    loop.RunDue();
    clock.Advance(60'000 * kMs);
    loop.RunDue();
    // The first timer's deadline passed long ago, yet first receives nothing because its arming
    // was overwritten.
    EXPECT_EQ(first.timerFirings(), 0u);
    EXPECT_EQ(second.timerFirings(), 1u);
}

TEST(EventLoopTest, TimerArmedByAnEventSuppressesTheStaleExpiry) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink sink;
    sink.hook = [&](const LauncherEvent& event) {
        if (std::holds_alternative<Events::PatchProgress>(event)) {
            loop.StartTimer(50, sink);
        }
    };
    // The 100 ms timer and the posted event become due in the same pump.
    loop.StartTimer(100, sink);
    loop.Post(sink, Tagged(1, 1));
    clock.Advance(100 * kMs);  // the first timer is due in the same pass as the event
    loop.RunDue();
    // The event's hook re-armed the timer, which bumped the generation, so the expiry RunDue took
    // in step 1 is dropped and no TimerFired appears.
    EXPECT_EQ(sink.items, (std::vector<RecordingSink::Item>{{1, 1}}));
    EXPECT_EQ(loop.NextTimerDelay(), 50);
    clock.Advance(50 * kMs);
    loop.RunDue();
    // The hook re-arms only on PatchProgress, so this firing leaves no timer armed.
    EXPECT_EQ(sink.timerFirings(), 1u);
    EXPECT_EQ(loop.NextTimerDelay(), std::nullopt);
}

TEST(EventLoopTest, TimerFiredCanArmTheNextTimer) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink sink;
    sink.hook = [&](const LauncherEvent& event) {
        if (std::holds_alternative<Events::TimerFired>(event)) {
            // This StartTimer runs after RunDue has already checked the generation, so the new
            // timer survives and is reported by NextTimerDelay.
            loop.StartTimer(60'000, sink);  // as the controller's periodic router check does
        }
    };
    loop.StartTimer(60'000, sink);
    for (int round = 1; round <= 3; ++round) {
        clock.Advance(60'000 * kMs);
        loop.RunDue();
        EXPECT_EQ(sink.timerFirings(), static_cast<size_t>(round));
        EXPECT_EQ(loop.NextTimerDelay(), 60'000);
    }
}

TEST(EventLoopTest, HugeDelaysSaturateInsteadOfWrapping) {
    FakeClock clock;
    EventLoop loop(clock.Function());
    RecordingSink sink;
    // delayMs exceeds max / 1,000,000, so the delay saturates to the largest nanosecond count and
    // the deadline to the largest clock value instead of wrapping into the past.
    loop.StartTimer(std::numeric_limits<int64_t>::max(), sink);
    const auto left = loop.NextTimerDelay();
    ASSERT_TRUE(left);
    // About 9.2e18 minus 1e12 ns are left, roughly 9.2e12 ms, well above 2^40 (about 1.1e12 ms).
    EXPECT_GT(*left, int64_t{1} << 40);
    loop.RunDue();
    EXPECT_EQ(sink.timerFirings(), 0u);
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Tests for MessageWindowEventPump, each run on this thread's real message loop. Every test builds
 * an EventLoop, a recording sink and a pump, attaches the pump, and posts to the loop. It then
 * runs the message loop until the quit message that the window's destruction posts, and detaches.
 * The checks cover where deliveries run and in what order, the window timer against its deadline,
 * and how a throwing delivery stops the pump.
 */
#include "app/message_window_event_pump_win.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Records what reaches it and on which thread; `hook` runs inside each delivery.
class RecordingSink final : public IEventSink {
public:
    // Keeps the thread of each delivery. A PatchProgress is recorded by its doneBytes, and
    // TimerFired is recorded as 0 together with the time it came.
    void OnEvent(const LauncherEvent& event) override {
        threads.push_back(::GetCurrentThreadId());
        if (const auto* progress = std::get_if<Events::PatchProgress>(&event)) {
            order.push_back(progress->doneBytes);
        } else if (std::holds_alternative<Events::TimerFired>(event)) {
            order.push_back(0);
            timerAt = Clock::now();
        }
        if (hook) {
            hook(event);
        }
    }
    std::vector<uint64_t> order;
    std::vector<DWORD> threads;
    Clock::time_point timerAt;
    std::function<void(const LauncherEvent&)> hook;
};

LauncherEvent Numbered(uint64_t n) {
    return Events::PatchProgress{n, 100, false, {}, {}, false};
}

// Runs this thread's message loop until the quit message; false when it took 20 s (a watchdog
// then closes the pump's window so that the test ends).
bool RunMessageLoop(MessageWindowEventPump& pump) {
    // Close may be called from any thread, so the watchdog can end a stuck loop. `ended` stops it
    // once the loop has returned.
    std::atomic<bool> ended = false;
    std::atomic<bool> timedOut = false;
    std::thread watchdog([&] {
        const auto deadline = Clock::now() + 20s;
        while (!ended && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (!ended) {
            timedOut = true;
            pump.Close();
        }
    });
    MSG message{};
    // GetMessageW gives 0 for the quit message and -1 on failure, so `> 0` ends the loop in both
    // cases.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    ended = true;
    watchdog.join();
    return !timedOut;
}

TEST(MessageWindowEventPumpTest, PostsFromAWorkerRunOnTheLoopThreadInOrderAndCloseEndsTheLoop) {
    EventLoop loop;
    RecordingSink sink;
    MessageWindowEventPump pump(loop);
    pump.Attach();
    // A delivery that posts and arms the timer: those wait for the next pump.
    sink.hook = [&](const LauncherEvent& event) {
        const auto* progress = std::get_if<Events::PatchProgress>(&event);
        if (progress != nullptr && progress->doneBytes == 1) {
            loop.Post(sink, Numbered(2));
            loop.StartTimer(0, sink);
        } else if (std::holds_alternative<Events::TimerFired>(event)) {
            // Closes from another thread, as Close allows. The window's destruction then posts the
            // quit message that ends RunMessageLoop.
            std::thread([&pump] { pump.Close(); }).detach();
        }
    };
    // The post comes from a thread that is not the loop's, so it reaches the window through the
    // wake handler's posted message.
    std::thread worker([&] { loop.Post(sink, Numbered(1)); });
    ASSERT_TRUE(RunMessageLoop(pump));
    worker.join();
    // By now the window is destroyed and the timer cleared, so Detach only removes the wake
    // handler.
    pump.Detach();

    EXPECT_EQ(sink.order, (std::vector<uint64_t>{1, 2, 0}));
    for (const DWORD thread : sink.threads) {
        EXPECT_EQ(thread, ::GetCurrentThreadId());
    }
    EXPECT_EQ(pump.Window(), nullptr) << "closing destroyed the window";
    EXPECT_FALSE(pump.Failure());
}

// A 150 ms delay lies inside the 10 ms to int32-max clamp, so SetTimer receives 150 unchanged.
TEST(MessageWindowEventPumpTest, TheTimerFiresThroughTheWindowTimerNotBeforeItsDeadline) {
    EventLoop loop;
    RecordingSink sink;
    MessageWindowEventPump pump(loop);
    pump.Attach();
    Clock::time_point armedAt;
    // Armed from a delivery, as the controller arms it.
    sink.hook = [&](const LauncherEvent& event) {
        if (std::holds_alternative<Events::PatchProgress>(event)) {
            armedAt = Clock::now();
            loop.StartTimer(150, sink);
        } else {
            pump.Close();
        }
    };
    // This post is made on the loop thread before the loop runs. Its wake message waits in the
    // queue until GetMessageW takes it.
    loop.Post(sink, Numbered(1));
    ASSERT_TRUE(RunMessageLoop(pump));
    pump.Detach();

    EXPECT_EQ(sink.order, (std::vector<uint64_t>{1, 0}));
    EXPECT_GE(sink.timerAt - armedAt, 150ms);
}

TEST(MessageWindowEventPumpTest, AnExceptionFromADeliveryStopsThePumpAndEndsTheLoop) {
    EventLoop loop;
    RecordingSink sink;
    MessageWindowEventPump pump(loop);
    pump.Attach();
    // The first delivery throws. PumpFromWindow keeps the exception and destroys the window, so
    // event 2 is never delivered and the loop still ends through the quit message.
    sink.hook = [](const LauncherEvent&) { throw std::runtime_error("delivery failed"); };
    loop.Post(sink, Numbered(1));
    loop.Post(sink, Numbered(2));
    ASSERT_TRUE(RunMessageLoop(pump));
    pump.Detach();

    EXPECT_EQ(sink.order, (std::vector<uint64_t>{1}));
    ASSERT_TRUE(pump.Failure());
    EXPECT_THROW(std::rethrow_exception(pump.Failure()), std::runtime_error);
}

}  // namespace
}  // namespace Tav::Launcher

#include "app/glib_event_pump_posix.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

// Records PatchProgress events by their doneBytes, and whether a delivery ever began inside
// another one.
class OrderSink final : public IEventSink {
public:
    void OnEvent(const LauncherEvent& event) override {
        if (depth_++ > 0) {
            nested = true;
        }
        if (const auto* progress = std::get_if<Events::PatchProgress>(&event)) {
            order.push_back(progress->doneBytes);
        } else if (std::holds_alternative<Events::TimerFired>(event)) {
            order.push_back(0);
        }
        if (hook) {
            hook(event);
        }
        --depth_;
    }
    std::vector<uint64_t> order;
    bool nested = false;
    std::function<void(const LauncherEvent&)> hook;

private:
    int depth_ = 0;
};

LauncherEvent Numbered(uint64_t n) {
    return Events::PatchProgress{n, 100, false, {}, {}, false};
}

// Runs the default main context until `done` or 10 s.
void Iterate(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

TEST(GLibEventPumpTest, PostsFromTheUiThreadAndWorkersArriveInOrderNeverNested) {
    EventLoop loop;
    OrderSink sink;
    GLibEventPump pump(loop);
    pump.Attach();
    // A delivery that posts (as the controller's view does with PlayRequested) and arms the
    // timer: a pump that ran inside the wake would deliver 2 and 3 from within 1.
    sink.hook = [&](const LauncherEvent& event) {
        const auto* progress = std::get_if<Events::PatchProgress>(&event);
        if (progress != nullptr && progress->doneBytes == 1) {
            loop.Post(sink, Numbered(2));
            loop.StartTimer(0, sink);
            loop.Post(sink, Numbered(3));
        }
    };
    std::thread worker([&] {
        loop.Post(sink, Numbered(1));
        for (uint64_t n = 4; n < 200; ++n) {
            loop.Post(sink, Numbered(n));
        }
    });
    worker.join();
    Iterate([&] { return sink.order.size() >= 200; });
    pump.Detach();

    // Everything the worker posted was queued before the first pump; 2 and 3 follow it, and
    // the timer armed between them (0) fires after the events of its pass.
    EXPECT_FALSE(sink.nested);
    std::vector<uint64_t> expected = {1};
    for (uint64_t n = 4; n < 200; ++n) {
        expected.push_back(n);
    }
    expected.insert(expected.end(), {2, 3, 0});
    EXPECT_EQ(sink.order, expected);
}

TEST(GLibEventPumpTest, TimerFiresThroughAOneShotTimeoutAndDetachLeavesNoSource) {
    EventLoop loop;
    OrderSink sink;
    {
        GLibEventPump pump(loop);
        pump.Attach();
        // Taken before the timer starts: the timer's deadline counts from its start.
        const auto started = std::chrono::steady_clock::now();
        loop.StartTimer(30, sink);
        Iterate([&] { return !sink.order.empty(); });
        EXPECT_EQ(sink.order, (std::vector<uint64_t>{0}));
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));

        // Armed, then detached: neither the timeout nor a pending wake may fire afterwards.
        loop.StartTimer(10, sink);
        loop.Post(sink, Numbered(5));
    }
    loop.Post(sink, Numbered(6));  // no handler any more: queued only
    EXPECT_FALSE(g_main_context_pending(nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(sink.order, (std::vector<uint64_t>{0}));
}

TEST(GLibEventPumpTest, AnExceptionFromADeliveryStopsThePumpAndIsKept) {
    EventLoop loop;
    OrderSink sink;
    int failures = 0;
    GLibEventPump pump(loop, [&] { ++failures; });
    pump.Attach();
    sink.hook = [](const LauncherEvent&) { throw std::runtime_error("delivery failed"); };
    loop.Post(sink, Numbered(1));
    Iterate([&] { return failures > 0; });
    loop.Post(sink, Numbered(2));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    pump.Detach();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(sink.order, (std::vector<uint64_t>{1}));
    ASSERT_TRUE(pump.Failure());
    EXPECT_THROW(std::rethrow_exception(pump.Failure()), std::runtime_error);
}

}  // namespace
}  // namespace Tav::Launcher

#include "core/post_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;

class Recorder final : public IEventSink {
public:
    void OnEvent(const LauncherEvent& event) override { events.push_back(event); }
    std::vector<LauncherEvent> events;
};

TEST(PostGateTest, PostsUntilClosed) {
    EventLoop loop;
    Recorder sink;
    PostGate gate;
    EXPECT_TRUE(gate.Post(loop, sink, Events::GameExited{}));
    EXPECT_FALSE(gate.closed());
    gate.Close();
    gate.Close();
    EXPECT_TRUE(gate.closed());
    EXPECT_FALSE(gate.Post(loop, sink, Events::GameExited{}));
    loop.RunDue();
    EXPECT_EQ(sink.events.size(), 1u);
}

// A worker is inside its post (the loop's wake handler is held up) when the owner closes the
// gate: Close returns only after that post is complete, never while it is half done. Without
// the shared lock Close returns at once and the worker's post lands after it.
TEST(PostGateTest, CloseWaitsForAPostInProgress) {
    EventLoop loop;
    Recorder sink;
    PostGate gate;

    std::mutex mutex;
    std::condition_variable changed;
    bool inWake = false;
    bool releaseWake = false;
    std::atomic<bool> wakeDone{false};  // the last step of the post
    loop.SetWakeHandler([&] {
        std::unique_lock lock(mutex);
        inWake = true;
        changed.notify_all();
        changed.wait(lock, [&] { return releaseWake; });
        wakeDone = true;
    });

    std::jthread worker([&] { (void)gate.Post(loop, sink, Events::GameExited{}); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inWake; });
    }

    std::atomic<bool> postDoneWhenClosed{false};
    std::promise<void> closedPromise;
    std::future<void> closed = closedPromise.get_future();
    std::jthread owner([&] {
        gate.Close();
        postDoneWhenClosed = wakeDone.load();
        closedPromise.set_value();
    });
    // Give a faulty Close the chance to return early; a correct one waits here until released.
    (void)closed.wait_for(200ms);
    {
        std::lock_guard lock(mutex);
        releaseWake = true;
    }
    changed.notify_all();
    closed.wait();
    worker.join();
    EXPECT_TRUE(postDoneWhenClosed);
    loop.SetWakeHandler({});
}

}  // namespace
}  // namespace Tav::Launcher

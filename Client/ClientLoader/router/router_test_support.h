// Test-only helpers for the router tests: an event sink that records, and a driver that pumps an
// EventLoop the way the window does, waking on every Post instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "core/component_interfaces.h"
#include "core/event_loop.h"

namespace Tav::Launcher::Testing {

// Records every event; called on the test (UI) thread only.
class EventRecorder final : public IEventSink {
public:
    void OnEvent(const LauncherEvent& event) override { events.push_back(event); }
    std::vector<LauncherEvent> events;
};

// Pumps `loop` on the calling thread. The wake handler only signals; RunDue runs here.
class LoopDriver {
public:
    explicit LoopDriver(EventLoop& loop) : loop_(loop) {
        loop_.SetWakeHandler([this] {
            {
                std::lock_guard lock(mutex_);
                woken_ = true;
            }
            wake_.notify_all();
        });
    }
    ~LoopDriver() { loop_.SetWakeHandler({}); }
    LoopDriver(const LoopDriver&) = delete;
    LoopDriver& operator=(const LoopDriver&) = delete;

    // Runs the loop until `done` holds or `timeout` passes; true when `done` held.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            loop_.RunDue();
            if (done()) {
                return true;
            }
            std::unique_lock lock(mutex_);
            if (!wake_.wait_until(lock, deadline, [this] { return woken_; })) {
                lock.unlock();
                loop_.RunDue();
                return done();
            }
            woken_ = false;
        }
    }

private:
    EventLoop& loop_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
};

}  // namespace Tav::Launcher::Testing

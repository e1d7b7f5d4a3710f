// PumpedLoop and EventRecorder: drive an EventLoop from a test thread the way the window would,
// and keep what reached the sink. Header-only, for the tests of components with worker threads
// (they link tav_core).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

#include "core/event_loop.h"

namespace Tav::Testing {

class PumpedLoop {
public:
    explicit PumpedLoop(Launcher::EventLoop& loop) : loop_(loop) {
        loop_.SetWakeHandler([this] {
            std::lock_guard lock(mutex_);
            woken_ = true;
            changed_.notify_all();
        });
    }
    ~PumpedLoop() { loop_.SetWakeHandler({}); }

    // Any thread: makes PumpUntil look at its condition again, for changes that post nothing.
    void Notify() {
        std::lock_guard lock(mutex_);
        woken_ = true;
        changed_.notify_all();
    }
    PumpedLoop(const PumpedLoop&) = delete;
    PumpedLoop& operator=(const PumpedLoop&) = delete;

    // Pumps until `done` holds, for at most `limit`; false when it never did.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            loop_.RunDue();
            if (done()) return true;
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, deadline, [&] { return woken_; })) return false;
            woken_ = false;
        }
    }

private:
    Launcher::EventLoop& loop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;
};

struct EventRecorder : Launcher::IEventSink {
    std::vector<Launcher::LauncherEvent> events;
    void OnEvent(const Launcher::LauncherEvent& event) override { events.push_back(event); }
};

}  // namespace Tav::Testing

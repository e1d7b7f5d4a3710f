// EventLoop: where worker threads meet the UI thread, and the controller's clock.
//
// Any thread may Post an event for a sink; the UI thread delivers queued events in posting order
// when it pumps the loop with RunDue. The loop also holds the controller's single one-shot timer,
// delivered as TimerFired. It has no thread of its own: the wake handler asks the owner (the
// window) to pump it. The owner's pump is RunDue, then NextTimerDelay to set its own one-shot
// timer (at least 10 ms), or cancel it when there is nothing.
//
// Threads: Post is the only operation for foreign threads. Everything else runs on the UI thread.
// Sinks are not owned; they are called without the lock held, always on the UI thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/component_interfaces.h"

namespace Tav::Launcher {

// The system's monotonic clock in nanoseconds: the default clock of the loop and of anything else
// that times itself against it.
[[nodiscard]] int64_t MonotonicNowNs();

class EventLoop final : public IClock {
public:
    // Monotonic time in nanoseconds. Tests pass a fake one so that timers never need a sleep.
    using MonotonicClock = std::function<int64_t()>;

    EventLoop();  // the system's monotonic clock
    explicit EventLoop(MonotonicClock now);
    ~EventLoop() override = default;  // queued events are dropped unread
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Any thread: queue (sink, event), then wake.
    void Post(IEventSink& sink, LauncherEvent event);

    // UI thread: arm the single timer (deadline = now + delay), replacing any armed one, then
    // wake.
    void StartTimer(int64_t delayMs, IEventSink& sink) override;

    // UI thread: replace the wake handler; an empty callable removes it. Returns only once no
    // thread is still inside an earlier handler, so whatever that handler refers to may be
    // destroyed afterwards. The handler therefore must not call SetWakeHandler itself.
    void SetWakeHandler(std::function<void()> handler);

    // UI thread: deliver every queued event, then the timer's TimerFired if it is due and was not
    // armed anew by one of those events.
    void RunDue();

    // UI thread: whole milliseconds until the armed timer is due (a partial millisecond counts
    // as one, 0 once due); nothing when no timer is armed.
    [[nodiscard]] std::optional<int64_t> NextTimerDelay() const;

private:
    void Wake();

    MonotonicClock now_;
    mutable std::mutex mutex_;
    std::deque<std::pair<IEventSink*, LauncherEvent>> queue_;
    bool armed_ = false;
    int64_t deadline_ = 0;
    IEventSink* timerSink_ = nullptr;
    uint64_t generation_ = 0;
    std::function<void()> wake_;
    // Calls of the current handler in progress, and calls of replaced handlers still in
    // progress; SetWakeHandler waits on wakeDone_ until the latter is zero.
    int64_t wakesOfCurrent_ = 0;
    int64_t wakesOfReplaced_ = 0;
    uint64_t handlerGeneration_ = 0;
    std::condition_variable wakeDone_;
};

}  // namespace Tav::Launcher

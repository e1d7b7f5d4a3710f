#include "core/event_loop.h"

#include <chrono>
#include <limits>
#include <vector>

namespace Tav::Launcher {

int64_t MonotonicNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

constexpr int64_t kNsPerMs = 1'000'000;

// now + delay, clamped to the range of the clock: a delay of many years must arm a timer that
// never fires, not wrap around into one that is already due (or overflow, which is undefined).
int64_t Deadline(int64_t now, int64_t delayMs) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t delayNs = 0;
    if (delayMs > kMax / kNsPerMs) {
        delayNs = kMax;
    } else if (delayMs < kMin / kNsPerMs) {
        delayNs = kMin;
    } else {
        delayNs = delayMs * kNsPerMs;
    }
    if (delayNs > 0 && now > kMax - delayNs) {
        return kMax;
    }
    if (delayNs < 0 && now < kMin - delayNs) {
        return kMin;
    }
    return now + delayNs;
}

}  // namespace

EventLoop::EventLoop() : EventLoop(MonotonicNowNs) {}

EventLoop::EventLoop(MonotonicClock now) : now_(std::move(now)) {}

void EventLoop::Post(IEventSink& sink, LauncherEvent event) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(&sink, std::move(event));
    }
    Wake();
}

void EventLoop::StartTimer(int64_t delayMs, IEventSink& sink) {
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
        deadline_ = Deadline(now_(), delayMs);
        timerSink_ = &sink;
        ++generation_;
    }
    Wake();
}

void EventLoop::SetWakeHandler(std::function<void()> handler) {
    std::unique_lock lock(mutex_);
    wake_ = std::move(handler);
    ++handlerGeneration_;
    wakesOfReplaced_ += wakesOfCurrent_;
    wakesOfCurrent_ = 0;
    // A worker may have copied the old handler just before the swap and still be inside it; the
    // caller is about to destroy what that handler points at (the window, the main loop).
    wakeDone_.wait(lock, [this] { return wakesOfReplaced_ == 0; });
}

void EventLoop::RunDue() {
    // 1. Take the queue and a due timer under the lock.
    std::deque<std::pair<IEventSink*, LauncherEvent>> due;
    IEventSink* timerSink = nullptr;
    uint64_t takenGeneration = 0;
    {
        std::lock_guard lock(mutex_);
        due.swap(queue_);
        if (armed_ && now_() >= deadline_) {
            timerSink = timerSink_;
            takenGeneration = generation_;
            armed_ = false;
            timerSink_ = nullptr;
        }
    }
    // 2. Deliver without the lock; whatever is posted meanwhile waits for the next pass.
    for (auto& [sink, event] : due) {
        sink->OnEvent(event);
    }
    // 3. A timer armed by one of those events replaces the expiry we took.
    if (timerSink != nullptr) {
        bool current = false;
        {
            std::lock_guard lock(mutex_);
            current = generation_ == takenGeneration;
        }
        if (current) {
            timerSink->OnEvent(Events::TimerFired{});
        }
    }
}

std::optional<int64_t> EventLoop::NextTimerDelay() const {
    std::lock_guard lock(mutex_);
    if (!armed_) {
        return std::nullopt;
    }
    const int64_t now = now_();
    if (now >= deadline_) {
        return 0;
    }
    // Round up without adding first, which could overflow for a saturated deadline.
    const int64_t left = deadline_ - now;
    return left / kNsPerMs + (left % kNsPerMs != 0 ? 1 : 0);
}

void EventLoop::Wake() {
    std::function<void()> handler;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!wake_) {
            return;
        }
        handler = wake_;
        generation = handlerGeneration_;
        ++wakesOfCurrent_;
    }
    // Counted out even when the handler throws, or SetWakeHandler would wait forever.
    struct Leave {
        EventLoop& loop;
        uint64_t generation;
        ~Leave() {
            std::lock_guard lock(loop.mutex_);
            if (generation == loop.handlerGeneration_) {
                --loop.wakesOfCurrent_;
            } else if (--loop.wakesOfReplaced_ == 0) {
                loop.wakeDone_.notify_all();
            }
        }
    } leave{*this, generation};
    handler();
}

}  // namespace Tav::Launcher

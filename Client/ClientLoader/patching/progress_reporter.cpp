#include "patching/progress_reporter.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace Tav::Launcher {

ProgressReporter::ProgressReporter(EventLoop& loop, IEventSink& sink, uint64_t total,
                                   bool verifying)
    : ProgressReporter(loop, sink, total, verifying, MonotonicNowNs) {}

ProgressReporter::ProgressReporter(EventLoop& loop, IEventSink& sink, uint64_t total,
                                   bool verifying, SteadyClock now)
    : loop_(loop), sink_(sink), total_(total), verifying_(verifying), now_(std::move(now)) {}

void ProgressReporter::Add(uint64_t n) {
    std::lock_guard lock(mutex_);
    done_ += n;
    received_ += n;
    const int64_t now = now_();
    // The first event is not left to the clock: a steady clock (or a test's) may start near 0,
    // and the phase must announce itself at once.
    if (!posted_ || now - lastEvent_ >= kIntervalNs) {
        PostLocked(now);
    }
}

void ProgressReporter::AddQuietly(uint64_t n) {
    std::lock_guard lock(mutex_);
    done_ += n;
}

void ProgressReporter::Remove(uint64_t n) {
    std::lock_guard lock(mutex_);
    done_ -= std::min(done_, n);
}

void ProgressReporter::Grow(uint64_t n) {
    std::lock_guard lock(mutex_);
    // A total beyond 2^64 bytes is no real download; saturate rather than wrap.
    total_ = n > UINT64_MAX - total_ ? UINT64_MAX : total_ + n;
}

uint64_t ProgressReporter::Total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void ProgressReporter::ReportNow() {
    std::lock_guard lock(mutex_);
    PostLocked(now_());
}

uint64_t ProgressReporter::Done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void ProgressReporter::PostLocked(int64_t now) {
    lastEvent_ = now;
    posted_ = true;
    Events::PatchProgress event{std::min(done_, total_), total_, verifying_, {}, {}};
    samples_.emplace_back(now, received_);
    while (samples_.size() > 2 && now - samples_[1].first >= kSpeedWindowNs) samples_.pop_front();
    const auto [since, before] = samples_.front();
    if (!verifying_ && now - since >= kSpeedMinimumNs) {
        const double seconds = static_cast<double>(now - since) / 1e9;
        const double speed = static_cast<double>(received_ - before) / seconds;
        event.bytesPerSecond = static_cast<uint64_t>(speed);
        if (*event.bytesPerSecond > 0) {
            event.secondsLeft = static_cast<uint64_t>(static_cast<double>(total_ - event.doneBytes) / speed + 0.5);
        }
    }
    loop_.Post(sink_, event);
}

}  // namespace Tav::Launcher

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
    : ProgressReporter(loop, sink, total, verifying ? Kind::verifying : Kind::downloading, std::move(now)) {}

ProgressReporter::ProgressReporter(EventLoop& loop, IEventSink& sink, uint64_t total, Kind kind)
    : ProgressReporter(loop, sink, total, kind, MonotonicNowNs) {}

ProgressReporter::ProgressReporter(EventLoop& loop, IEventSink& sink, uint64_t total, Kind kind,
                                   SteadyClock now)
    : loop_(loop), sink_(sink), total_(total), kind_(kind), now_(std::move(now)) {}

void ProgressReporter::Add(uint64_t n) {
    std::lock_guard lock(mutex_);
    AddLocked(n, true);
}

void ProgressReporter::AddCopied(uint64_t n) {
    std::lock_guard lock(mutex_);
    AddLocked(n, false);
}

void ProgressReporter::AddLocked(uint64_t n, bool received) {
    done_ += n;
    if (received) received_ += n;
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

void ProgressReporter::Shrink(uint64_t n) {
    std::lock_guard lock(mutex_);
    total_ -= std::min(total_, n);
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
    Events::PatchProgress event{std::min(done_, total_), total_, kind_ == Kind::verifying, {}, {},
                                kind_ == Kind::comparing};
    samples_.push_back(Sample{now, received_, done_});
    while (samples_.size() > 2 && now - samples_[1].at >= kSpeedWindowNs) samples_.pop_front();
    const Sample since = samples_.front();
    if (kind_ == Kind::downloading && now - since.at >= kSpeedMinimumNs) {
        const double seconds = static_cast<double>(now - since.at) / 1e9;
        event.bytesPerSecond = static_cast<uint64_t>(static_cast<double>(received_ - since.received) / seconds);
        // The time left at the bar's own pace: copied pieces move it faster than the line does.
        // Bytes taken back (Remove) leave it unknown until the bar moves forward again.
        const double pace = done_ > since.done ? static_cast<double>(done_ - since.done) / seconds : 0.0;
        if (*event.bytesPerSecond > 0 && pace > 0) {
            event.secondsLeft = static_cast<uint64_t>(static_cast<double>(total_ - event.doneBytes) / pace + 0.5);
        }
    }
    loop_.Post(sink_, event);
}

}  // namespace Tav::Launcher

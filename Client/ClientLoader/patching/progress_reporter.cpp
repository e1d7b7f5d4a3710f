#include "patching/progress_reporter.h"

#include <algorithm>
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
    loop_.Post(sink_, Events::PatchProgress{std::min(done_, total_), total_, verifying_});
}

}  // namespace Tav::Launcher

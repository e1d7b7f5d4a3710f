// ProgressReporter: turns byte counts from any number of threads into PatchProgress events for
// the controller, at most one per 250 ms for the whole phase.
//
// One reporter serves one phase of an operation (the downloads of an update, or the
// verification of a repair). Events go through EventLoop::Post to the sink, so they reach the
// controller on the UI thread. The first Add of a reporter always posts, also Add(0): that is how
// a phase announces its start. Reported progress never exceeds the total. A download phase's
// events also carry the speed: the bytes given to Add (received now, unlike those of AddQuietly
// and AddCopied) over the last 5 seconds, once 2 seconds have been measured, and the time left at
// the pace the bar moved over the same seconds (copied bytes move it faster than the line).
// A comparing phase (an update reading installed files against the new build's block indexes,
// before its downloads) is told as such and, like a verification, has no speed.
//
// Threads: every operation may be called from any thread; each takes the reporter's lock for its
// whole duration and posts while holding it, so events leave in the order of the counts. The
// loop and the sink must outlive the reporter.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "core/event_loop.h"

namespace Tav::Launcher {

class ProgressReporter {
public:
    // Steady time in nanoseconds. Tests pass their own so that throttling needs no sleeping.
    using SteadyClock = std::function<int64_t()>;

    // Events are throttled to one per this interval (250 ms).
    static constexpr int64_t kIntervalNs = 250'000'000;
    // The speed is measured over the last 5 s, and said once 2 s have been measured: a shorter
    // window follows every stall of a connection, a longer one lags behind a changed line.
    static constexpr int64_t kSpeedWindowNs = 5'000'000'000;
    static constexpr int64_t kSpeedMinimumNs = 2'000'000'000;

    // What the phase is doing, as its events tell it.
    enum class Kind { downloading, verifying, comparing };

    ProgressReporter(EventLoop& loop, IEventSink& sink, uint64_t total, bool verifying);
    ProgressReporter(EventLoop& loop, IEventSink& sink, uint64_t total, bool verifying,
                     SteadyClock now);
    ProgressReporter(EventLoop& loop, IEventSink& sink, uint64_t total, Kind kind);
    ProgressReporter(EventLoop& loop, IEventSink& sink, uint64_t total, Kind kind, SteadyClock now);
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    // done += n; posts an event when at least 250 ms passed since the last one (or none was
    // posted yet).
    void Add(uint64_t n);
    // done += n; posts nothing.
    void AddQuietly(uint64_t n);
    // done += n for bytes copied from the disk rather than received: posts as Add does, but the
    // speed does not count them.
    void AddCopied(uint64_t n);
    // done -= n (not below 0), for bytes that turned out wrong and will be fetched again; posts
    // nothing.
    void Remove(uint64_t n);
    // total += n, for work the phase found it has to do after all (a delta that falls back to
    // the whole file); posts nothing.
    void Grow(uint64_t n);
    // total -= n (not below 0), for work it no longer has to do; posts nothing.
    void Shrink(uint64_t n);
    // Posts an event whatever the time.
    void ReportNow();

    [[nodiscard]] uint64_t Done() const;
    [[nodiscard]] uint64_t Total() const;

private:
    void PostLocked(int64_t now);
    void AddLocked(uint64_t n, bool received);

    EventLoop& loop_;
    IEventSink& sink_;
    uint64_t total_;
    const Kind kind_;
    const SteadyClock now_;
    mutable std::mutex mutex_;
    uint64_t done_ = 0;
    uint64_t received_ = 0;  // what Add counted
    struct Sample {
        int64_t at;
        uint64_t received;
        uint64_t done;
    };
    // The figures at each event of the last kSpeedWindowNs, and the one before them.
    std::deque<Sample> samples_;
    int64_t lastEvent_ = 0;
    bool posted_ = false;
};

}  // namespace Tav::Launcher

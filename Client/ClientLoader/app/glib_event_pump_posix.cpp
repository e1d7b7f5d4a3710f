#include "app/glib_event_pump_posix.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace Tav::Launcher {

namespace {

// The window timer's bounds: a due timer waits at least 10 ms, and a GLib interval is a guint of
// milliseconds, kept within a signed 32-bit count as on Windows.
constexpr int64_t kMinTimeoutMs = 10;
constexpr int64_t kMaxTimeoutMs = std::numeric_limits<int32_t>::max();

}  // namespace

void GLibEventPump::Attach() {
    attached_ = true;
    loop_.SetWakeHandler([this] {
        if (!wakePending_.exchange(true)) {
            g_idle_add_full(G_PRIORITY_DEFAULT, &GLibEventPump::OnIdle, this, nullptr);
        }
    });
}

void GLibEventPump::Detach() {
    if (!attached_) {
        return;
    }
    attached_ = false;
    loop_.SetWakeHandler({});
    // No wake can add a source from here on; drop the pending idle and the timeout.
    while (g_source_remove_by_user_data(this)) {
    }
    timeout_ = 0;
    wakePending_ = false;
}

gboolean GLibEventPump::OnIdle(gpointer self) {
    auto* pump = static_cast<GLibEventPump*>(self);
    // An exchange, not a store: it reads the worker's exchange that found no wake pending, so
    // the event that worker queued before it is seen by the RunDue below.
    (void)pump->wakePending_.exchange(false);
    pump->PumpFromGLib();
    return G_SOURCE_REMOVE;
}

gboolean GLibEventPump::OnTimeout(gpointer self) {
    auto* pump = static_cast<GLibEventPump*>(self);
    pump->timeout_ = 0;  // this source ends with the G_SOURCE_REMOVE below
    pump->PumpFromGLib();
    return G_SOURCE_REMOVE;
}

void GLibEventPump::PumpFromGLib() {
    if (failure_) {
        return;
    }
    try {
        Pump();
    } catch (...) {
        failure_ = std::current_exception();
        if (onFailure_) {
            onFailure_();
        }
    }
}

void GLibEventPump::Pump() {
    loop_.RunDue();
    if (timeout_ != 0) {
        g_source_remove(timeout_);
        timeout_ = 0;
    }
    if (const std::optional<int64_t> delay = loop_.NextTimerDelay()) {
        const auto ms = static_cast<guint>(std::clamp(*delay, kMinTimeoutMs, kMaxTimeoutMs));
        timeout_ = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &GLibEventPump::OnTimeout, this,
                                      nullptr);
    }
}

}  // namespace Tav::Launcher

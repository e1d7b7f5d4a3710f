// GLibEventPump: drives the EventLoop from the GLib main loop of the default main context, the
// loop the launcher window runs on as well.
//
// The wake handler it installs never pumps on the spot: it adds an idle source at
// G_PRIORITY_DEFAULT (below that, a busy web view delayed wakes by hundreds of milliseconds) and
// the main loop pumps later. Pumping inside the wake would deliver events to the controller from
// within another delivery whenever the UI thread itself posts or arms the timer, out of their
// order. Wakes that arrive while one is pending share it. The pump is RunDue, then a one-shot
// GLib timeout for NextTimerDelay (at least 10 ms), or none.
//
// An exception thrown by a delivery cannot travel through GLib's C frames: the pump keeps the
// first one, stops pumping and calls the failure callable (the composition quits its main loop
// and rethrows it once the main loop has returned).
//
// Threads: construction, Attach, Detach and destruction on the thread that runs the default
// main context; the wake handler on any thread. The event loop must outlive the pump.
#pragma once

#include <atomic>
#include <exception>
#include <functional>

#include <glib.h>

#include "core/event_loop.h"

namespace Tav::Launcher {

class GLibEventPump {
public:
    explicit GLibEventPump(EventLoop& loop, std::function<void()> onFailure = {})
        : loop_(loop), onFailure_(std::move(onFailure)) {}
    ~GLibEventPump() { Detach(); }
    GLibEventPump(const GLibEventPump&) = delete;
    GLibEventPump& operator=(const GLibEventPump&) = delete;

    // Installs the wake handler.
    void Attach();
    // Removes the wake handler (waiting for a worker still inside it) and every source the pump
    // added, so nothing refers to the pump any more.
    void Detach();

    // RunDue, then the one-shot timeout for the loop's timer. May throw what a delivery throws.
    void Pump();

    // The exception that stopped the pump, if one did.
    [[nodiscard]] std::exception_ptr Failure() const { return failure_; }

private:
    static gboolean OnIdle(gpointer self);
    static gboolean OnTimeout(gpointer self);
    void PumpFromGLib();

    EventLoop& loop_;
    std::atomic<bool> wakePending_{false};
    guint timeout_ = 0;
    bool attached_ = false;
    std::function<void()> onFailure_;
    std::exception_ptr failure_;
};

}  // namespace Tav::Launcher

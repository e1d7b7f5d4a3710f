// MessageWindowEventPump: drives the EventLoop from the Windows message loop of the thread that
// makes it, through a message-only window (HWND_MESSAGE) of its own: the launcher's loop while it
// runs without its window.
//
// The wake handler it installs posts the private message WM_APP + 1 (0x8001) to that window;
// wakes that arrive while one is pending share it (a thread's message queue is bounded). The
// message loop pumps when the message arrives: RunDue, then a one-shot window timer (SetTimer)
// for NextTimerDelay, at least 10 ms and at most the largest signed 32-bit count, or none.
// Pumping never happens inside the wake itself, so a delivery that posts or arms the timer never
// sees another delivery start inside it.
//
// Closing the window (Close, from any thread) destroys it on its own thread, and its destruction
// posts the quit message that ends the message loop, as the launcher window's does. An exception
// thrown by a delivery cannot travel through the system's window procedure: the pump keeps the
// first one, stops pumping and destroys the window (the composition rethrows it once the message
// loop has returned).
//
// Threads: construction, Attach, Detach, Pump and destruction on the thread that runs the
// message loop; Close and the wake handler on any thread. The event loop must outlive the pump.
#pragma once

#include <windows.h>

#include <atomic>
#include <exception>

#include "core/event_loop.h"

namespace Tav::Launcher {

class MessageWindowEventPump {
public:
    // The private message that wakes the pump.
    static constexpr UINT kWakeMessage = WM_APP + 1;

    // Throws std::runtime_error when the window cannot be made.
    explicit MessageWindowEventPump(EventLoop& loop);
    ~MessageWindowEventPump();
    MessageWindowEventPump(const MessageWindowEventPump&) = delete;
    MessageWindowEventPump& operator=(const MessageWindowEventPump&) = delete;

    // Installs the wake handler.
    void Attach();
    // Removes the wake handler (waiting for a worker still inside it) and the timer.
    void Detach();

    // RunDue, then the one-shot timer for the loop's timer. May throw what a delivery throws.
    void Pump();

    // Any thread: asks the window to close; the message loop then ends. Nothing once it is gone.
    void Close() const;

    // The exception that stopped the pump, if one did.
    [[nodiscard]] std::exception_ptr Failure() const { return failure_; }

    // The message-only window; nullptr once it has been destroyed.
    [[nodiscard]] HWND Window() const { return window_.load(); }

private:
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void PumpFromWindow();

    EventLoop& loop_;
    // Read by Close and the wake handler on other threads, cleared when the window is destroyed.
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> wakePending_{false};
    bool timerSet_ = false;
    bool attached_ = false;
    std::exception_ptr failure_;
};

}  // namespace Tav::Launcher

#include "app/message_window_event_pump_win.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/text.h"

namespace Tav::Launcher {

namespace {

// The window timer's bounds: a due timer waits at least 10 ms (as the launcher window's does),
// and SetTimer takes at most the largest signed 32-bit count of milliseconds.
constexpr int64_t kMinTimeoutMs = 10;
constexpr int64_t kMaxTimeoutMs = std::numeric_limits<int32_t>::max();
constexpr UINT_PTR kTimerId = 1;
constexpr wchar_t kClassName[] = L"HalvoriaLauncherEventPump";

// Registers the window class once per process; a class registered by an earlier pump stays.
void RegisterPumpClass(WNDPROC procedure) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClassName;
    if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        throw std::runtime_error("The launcher's message window class cannot be registered: " +
                                 SystemErrorText(static_cast<int>(::GetLastError())));
    }
}

}  // namespace

MessageWindowEventPump::MessageWindowEventPump(EventLoop& loop) : loop_(loop) {
    RegisterPumpClass(&MessageWindowEventPump::WindowProcedure);
    // A message-only window hangs under the desktop's message window, which Wine's desktop
    // process makes on demand; while that process starts or ends (many programs starting at once,
    // as in the Windows test stage) a creation was seen failing, without an error code, and a
    // later one succeeding. So a failure is tried again a few times, a moment apart.
    constexpr int kAttempts = 5;
    constexpr DWORD kPauseMs = 200;
    HWND window = nullptr;
    DWORD error = 0;
    for (int attempt = 1; window == nullptr; ++attempt) {
        window = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   ::GetModuleHandleW(nullptr), this);
        if (window == nullptr) {
            error = ::GetLastError();
            if (attempt == kAttempts) {
                throw std::runtime_error("The launcher's message window cannot be created: " +
                                         SystemErrorText(static_cast<int>(error)));
            }
            ::Sleep(kPauseMs);
        }
    }
    window_ = window;
}

MessageWindowEventPump::~MessageWindowEventPump() {
    Detach();
    if (const HWND window = window_.load(); window != nullptr) {
        ::DestroyWindow(window);
    }
}

void MessageWindowEventPump::Attach() {
    attached_ = true;
    loop_.SetWakeHandler([this] {
        if (!wakePending_.exchange(true)) {
            if (const HWND window = window_.load();
                window == nullptr || !::PostMessageW(window, kWakeMessage, 0, 0)) {
                wakePending_ = false;  // nothing will take it; a later wake tries again
            }
        }
    });
}

void MessageWindowEventPump::Detach() {
    if (!attached_) {
        return;
    }
    attached_ = false;
    loop_.SetWakeHandler({});
    if (timerSet_) {
        if (const HWND window = window_.load(); window != nullptr) {
            ::KillTimer(window, kTimerId);
        }
        timerSet_ = false;
    }
}

void MessageWindowEventPump::Close() const {
    if (const HWND window = window_.load(); window != nullptr) {
        ::PostMessageW(window, WM_CLOSE, 0, 0);
    }
}

void MessageWindowEventPump::Pump() {
    loop_.RunDue();
    const HWND window = window_.load();
    if (window == nullptr) {
        return;
    }
    if (const std::optional<int64_t> delay = loop_.NextTimerDelay()) {
        // SetTimer on an existing id replaces that timer.
        const auto ms = static_cast<UINT>(std::clamp(*delay, kMinTimeoutMs, kMaxTimeoutMs));
        timerSet_ = ::SetTimer(window, kTimerId, ms, nullptr) != 0;
    } else if (timerSet_) {
        ::KillTimer(window, kTimerId);
        timerSet_ = false;
    }
}

void MessageWindowEventPump::PumpFromWindow() {
    if (failure_) {
        return;
    }
    try {
        Pump();
    } catch (...) {
        failure_ = std::current_exception();
        if (const HWND window = window_.load(); window != nullptr) {
            ::DestroyWindow(window);
        }
    }
}

LRESULT CALLBACK MessageWindowEventPump::WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                                         LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    auto* pump = reinterpret_cast<MessageWindowEventPump*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (pump == nullptr) {
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message) {
        case kWakeMessage:
            // An exchange, not a store: it reads the worker's exchange that found no wake
            // pending, so the event that worker queued before it is seen by the pump below.
            (void)pump->wakePending_.exchange(false);
            pump->PumpFromWindow();
            return 0;
        case WM_TIMER:
            if (wParam == kTimerId) {
                // A window timer repeats; this one is one-shot, and the pump sets it anew.
                ::KillTimer(window, kTimerId);
                pump->timerSet_ = false;
                pump->PumpFromWindow();
                return 0;
            }
            break;
        case WM_DESTROY:
            pump->window_ = nullptr;
            pump->timerSet_ = false;
            ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            ::PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace Tav::Launcher

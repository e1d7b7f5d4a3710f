// CallbackGuard: what both launcher windows (web_view_window_win.h, web_view_window_posix.h) do
// with an exception that escapes one of their callbacks: its text becomes the run's fatal error
// (the composition then ends the launcher with exit code 1) and the window is asked to close.
// Platform-neutral.
//
// Threads: the window's UI thread only, where its callbacks run.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace Tav::Launcher {

// The fatal error text of an exception that is no std::exception.
inline constexpr std::string_view kUnknownError = "An unknown error stopped the launcher.";

class CallbackGuard {
public:
    // `close` asks the window to close (its RequestClose); called on every failure.
    explicit CallbackGuard(std::function<void()> close) : close_(std::move(close)) {}

    // Runs `call`; an exception that escapes it fails the run with its what(), or with
    // kUnknownError when it is no std::exception.
    template <typename F>
    void Run(F&& call) {
        try {
            call();
        } catch (const std::exception& error) {
            Fail(error.what());
        } catch (...) {
            Fail(std::string(kUnknownError));
        }
    }

    // Keeps `text` as the fatal error unless one is kept already, then closes the window.
    void Fail(std::string text) {
        // The first error is the cause; what follows while closing is its consequence.
        if (error_.empty()) error_ = std::move(text);
        close_();
    }

    // The fatal error text; empty while there is none.
    [[nodiscard]] const std::string& Error() const { return error_; }

private:
    std::function<void()> close_;
    std::string error_;
};

}  // namespace Tav::Launcher

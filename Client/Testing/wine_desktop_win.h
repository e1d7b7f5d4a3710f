// A Wine desktop with a real display for tests of windows, under Wine only: an Xvfb of the test's
// own (a Linux program, which Wine starts like any other) and a Wine virtual desktop on it, in
// which a program is started ("wine explorer /desktop=NAME,1280x800 program ..."). The Windows
// stage runs every test program without a display, and Wine takes the display of a desktop from
// the environment of the process that made the desktop, so a program that needs windows is
// started this way; its windows are then found through the desktop's window list.
//
// Wine cannot wait for a Linux process, so the program's end is seen by its windows going and by
// what it wrote (its log); the Xvfb ends by itself once its last client has gone (-terminate).
//
// Threads: the test's thread.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Tav::Testing {

class WineDesktop {
public:
    // Starts Xvfb on a free display; nothing (the test then skips) when Xvfb is not installed or
    // does not come up within 10 s.
    static std::unique_ptr<WineDesktop> Start();
    // Ends what is still shown on the desktop (TerminateProcess of each window's process).
    ~WineDesktop();
    WineDesktop(const WineDesktop&) = delete;
    WineDesktop& operator=(const WineDesktop&) = delete;

    // Starts `program` (a Windows path) with `arguments` (no spaces in them) and the environment
    // variables `environment` ("NAME=value", no spaces) on the desktop, its output going to
    // `output`. Throws std::runtime_error when it cannot be started.
    void Run(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
             const std::filesystem::path& output, const std::vector<std::wstring>& environment = {});

    // The desktop's top-level windows of class `className` (and `title`, when not empty), polled
    // until one appears or `timeout` has passed.
    [[nodiscard]] std::vector<HWND> WaitForWindows(const std::wstring& className, const std::wstring& title,
                                                   std::chrono::milliseconds timeout) const;
    // The desktop's top-level windows of class `className`, now.
    [[nodiscard]] std::vector<HWND> Windows(const std::wstring& className) const;

    [[nodiscard]] const std::wstring& Name() const { return name_; }

private:
    WineDesktop(int display, std::wstring name) : display_(display), name_(std::move(name)) {}
    int display_;
    std::wstring name_;
};

}  // namespace Tav::Testing

// A private X server for tests that open real windows: Xvfb on a display number it picks itself
// (-displayfd), so parallel tests never collide, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace Tav::Testing {

class XvfbDisplay {
public:
    // Starts Xvfb with one 1280 x 800 screen of 24 bits and waits until it accepts clients.
    // Nothing when Xvfb is not installed; throws std::runtime_error when it does not start.
    static std::unique_ptr<XvfbDisplay> Start();

    // Stops the server (SIGTERM) and waits for it.
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }
    // The server's process.
    pid_t pid() const { return pid_; }

private:
    XvfbDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}

    pid_t pid_;
    std::string name_;
};

}  // namespace Tav::Testing

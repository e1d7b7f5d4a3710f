// WindowsProcessLauncher: starts the game with CreateProcessW and watches its process handle.
//
// The command line is the quoted executable path, one space and the argument string (when not
// empty), logged as UTF-8 and handed to CreateProcessW as UTF-16; the game runs in the folder of
// its executable with the launcher's environment and no inherited handles.
//
// Events: Launch delivers LaunchFailed or GameStarted directly; a watcher thread posts exactly
// one GameExited through the event loop when the game ends, at once, looking at its stop request
// every 250 ms meanwhile.
//
// Threads and lifetime: construction, Launch and destruction on the UI thread. The event loop,
// and every sink passed to Launch, must outlive this object. Destruction stops the watcher
// (within 250 ms), posts nothing and never ends the game: a running game keeps running.
#pragma once

#include <filesystem>
#include <thread>

#include "core/component_interfaces.h"
#include "core/event_loop.h"
#include "core/post_gate.h"
#include "game/process_launcher.h"

namespace Tav::Launcher {

class WindowsProcessLauncher final : public IProcessLauncher {
public:
    // `executable`: the install folder joined with the game executable of the start-up options.
    // `log` may be empty.
    WindowsProcessLauncher(EventLoop& loop, std::filesystem::path executable, LogLine log);
    ~WindowsProcessLauncher() override;
    WindowsProcessLauncher(const WindowsProcessLauncher&) = delete;
    WindowsProcessLauncher& operator=(const WindowsProcessLauncher&) = delete;

    void Launch(const std::string& arguments, IEventSink& sink) override;

private:
    EventLoop& loop_;
    std::filesystem::path executable_;
    LogLine log_;
    // The watcher posts GameExited through this gate; the destructor closes it first. Declared
    // before the watcher, so the watcher is joined before the gate goes.
    PostGate gate_;
    std::jthread watcher_;
};

}  // namespace Tav::Launcher

// PosixProcessLauncher: starts the game with posix_spawn and watches it through a pidfd.
//
// The game receives what the Windows launcher's command line would give it: the command line is
// formed as on Windows (quoted executable path, one space, the argument string), logged, and the
// argument string split by the Windows rules (SplitArguments). The program runs in the folder
// of its executable with the launcher's environment and standard streams, and no other open
// descriptor, in a session of its own (so the launcher's terminal, its Ctrl+C and its hangup
// never reach the game). An executable without its owner's execute bit (a patched file carries none) gets
// it before the start.
//
// Events: Launch delivers LaunchFailed or GameStarted directly; a watcher thread posts exactly
// one GameExited through the event loop when the game ends, at once, polling its stop request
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

class PosixProcessLauncher final : public IProcessLauncher {
public:
    // `executable`: the install folder joined with the game executable of the start-up options.
    // `log` may be empty.
    PosixProcessLauncher(EventLoop& loop, std::filesystem::path executable, LogLine log);
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    void Launch(const std::string& arguments, IEventSink& sink) override;

private:
    EventLoop& loop_;
    std::filesystem::path executable_;          // as given: for the command line and messages
    std::filesystem::path absoluteExecutable_;  // what is started
    LogLine log_;
    // The watcher posts GameExited through this gate; the destructor closes it first. Declared
    // before the watcher, so the watcher is joined before the gate goes.
    PostGate gate_;
    std::jthread watcher_;
};

}  // namespace Tav::Launcher

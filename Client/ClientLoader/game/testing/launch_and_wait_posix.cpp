// Test helper: a launcher as a terminal runs it. Starts the game named on the command line with
// PosixProcessLauncher and then waits, forever, for a signal; the tests end it
// the way a terminal does (Ctrl+C, a hangup) and see whether the game survives.
#include <unistd.h>

#include <cstdio>

#include "core/event_loop.h"
#include "game/process_launcher_posix.h"

namespace {

class Ignore final : public Tav::Launcher::IEventSink {
public:
    void OnEvent(const Tav::Launcher::LauncherEvent&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: launch-and-wait GAME\n");
        return 2;
    }
    Tav::Launcher::EventLoop loop;
    Ignore sink;
    Tav::Launcher::PosixProcessLauncher launcher(loop, argv[1], {});
    launcher.Launch("", sink);
    for (;;) {
        pause();
    }
}

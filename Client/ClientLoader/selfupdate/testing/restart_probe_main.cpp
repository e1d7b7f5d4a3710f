// tav-restart-probe: a stand-in for a freshly installed launcher in the restart tests.
//
// It appends "pid=" and its process id, then its arguments, one per line, to the file named by TAV_PROBE_RECORD (when set), then
// acts as TAV_PROBE_MODE says: "confirm" signals the event named after "--confirm-start" and
// exits 0 shortly after, "exit" exits 3 at once, "hang" sleeps until it is killed. Its version
// and signature are whatever the tests stamp and sign into a copy of it.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "selfupdate/restart_confirmation.h"

int main(int argc, char** argv) {
    if (const char* record = std::getenv("TAV_PROBE_RECORD")) {
        std::ofstream out(record, std::ios::app | std::ios::binary);
        out << "pid=" << ::getpid() << '\n';
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
        out << "--\n";
    }
    const char* modeText = std::getenv("TAV_PROBE_MODE");
    const std::string_view mode = modeText != nullptr ? modeText : "confirm";
    if (mode == "exit") return 3;
    if (mode == "hang") {
        for (;;) ::pause();
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--confirm-start") Tav::Launcher::ConfirmStart(argv[i + 1]);
    }
    ::usleep(100 * 1000);
    return 0;
}

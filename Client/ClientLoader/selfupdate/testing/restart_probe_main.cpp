// tav-restart-probe: a stand-in for the launcher in the self-update tests.
//
// It appends "pid=" and its process id, then its arguments, one per line, and "--" to the file
// named by TAV_PROBE_RECORD (when set), then acts as TAV_PROBE_MODE says:
//   "confirm" (default)  signals the event named after "--confirm-start" (after
//                        TAV_PROBE_CONFIRM_DELAY_MS, default 0) and exits with
//                        TAV_PROBE_EXIT_CODE (default 0) TAV_PROBE_LINGER_MS (default 100) after
//   "exit"               exits 3 at once
//   "hang"               sleeps until it is killed
//   "update"             is a launcher updating itself: checks the releases folder
//                        TAV_PROBE_RELEASES with an ExeSelfUpdater over its own executable and
//                        applies what it finds, restarting into the new file with its own
//                        arguments and TAV_PROBE_MODE set to TAV_PROBE_NEW_MODE (default
//                        "confirm"), waiting TAV_PROBE_TIMEOUT_MS (default 10000) for it.
//                        Exit code 0 after the new launcher confirmed, 4 when Apply failed, 5
//                        when the check found nothing to apply; the message goes to stderr.
//   "signer"             prints the signer text of the file TAV_PROBE_FILE as SignerOf finds it
//                        with this process's environment, or "none", and exits 0
// Its version and signature are whatever the tests stamp and sign into a copy of it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "published/folder_published_files.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/exe_self_updater.h"
#include "selfupdate/file_version.h"
#include "selfupdate/restart_confirmation.h"

namespace {

using namespace Tav::Launcher;

struct LastEvent : IEventSink {
    std::optional<LauncherEvent> event;
    void OnEvent(const LauncherEvent& e) override { event = e; }
};

std::string MessageOf(const LauncherEvent& event) {
    if (const auto* ready = std::get_if<Events::SelfUpdateReady>(&event)) return "ready " + ready->version;
    if (const auto* failed = std::get_if<Events::SelfUpdateCheckFailed>(&event)) return failed->message;
    if (const auto* failed = std::get_if<Events::SelfUpdateFailed>(&event)) return failed->message;
    return "no update";
}

int RunUpdate(int argc, char** argv) {
    const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe");
    const char* releases = std::getenv("TAV_PROBE_RELEASES");
    const char* newMode = std::getenv("TAV_PROBE_NEW_MODE");
    const char* timeoutText = std::getenv("TAV_PROBE_TIMEOUT_MS");
    const int64_t timeoutMs = timeoutText != nullptr ? std::atoll(timeoutText) : 10000;
    ::setenv("TAV_PROBE_MODE", newMode != nullptr ? newMode : "confirm", 1);
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    EventLoop loop;
    LastEvent sink;
    std::atomic<bool> closed = false;
    ExeSelfUpdater updater(
        loop, own, std::make_shared<FolderPublishedFiles>(releases != nullptr ? releases : "."),
        ReadFileVersion(own).value_or(BuildVersion{}), SignerOfHeld, RunningSignerOf, ReadHeldFileVersion,
        [&](const std::filesystem::path& path) { return RestartAndConfirm(path, arguments, timeoutMs); },
        [&] { closed = true; });
    const auto waitForOutcome = [&] {
        while (!sink.event && !closed) {
            loop.RunDue();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    updater.Check(sink);
    waitForOutcome();
    if (!std::holds_alternative<Events::SelfUpdateReady>(*sink.event)) {
        std::fprintf(stderr, "%s\n", MessageOf(*sink.event).c_str());
        return 5;
    }
    sink.event.reset();
    updater.Apply(sink);
    waitForOutcome();
    if (closed) return 0;
    std::fprintf(stderr, "%s\n", MessageOf(*sink.event).c_str());
    return 4;
}

}  // namespace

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
    if (mode == "update") return RunUpdate(argc, argv);
    if (mode == "signer") {
        const char* file = std::getenv("TAV_PROBE_FILE");
        const std::optional<std::string> signer = SignerOf(file != nullptr ? file : "");
        std::printf("%s\n", signer ? signer->c_str() : "none");
        return 0;
    }
    if (mode == "hang") {
        for (;;) ::pause();
    }
    if (const char* delay = std::getenv("TAV_PROBE_CONFIRM_DELAY_MS")) ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--confirm-start") ConfirmStart(argv[i + 1]);
    }
    const char* linger = std::getenv("TAV_PROBE_LINGER_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(linger != nullptr ? std::atoll(linger) : 100));
    const char* exitCode = std::getenv("TAV_PROBE_EXIT_CODE");
    return exitCode != nullptr ? std::atoi(exitCode) : 0;
}

// tav-update --install DIR --publish LOCATION --version X.Y.Z.W [--repair] [--no-flush]
//
// Brings the game folder DIR to the published build X.Y.Z.W with one LocalManifestPatcher
// operation, as the launcher does, and prints its progress and outcome. The patcher's events are
// delivered on this main thread through the event loop, pumped whenever a worker posts.
// Exit codes: 0 PatchSucceeded, 1 PatchFailed, 2 wrong arguments.
//
// Renames refuse a folder in use by another process (RenameUnlessInUse), as the launcher's do.
// Notes of the patcher (a player's link left out) are printed as "note: " lines, download
// attempts that failed (before the failover source tried again) as "attempt failed at " lines.
//
// Test seam for the crash tests, through the environment: TAV_UPDATE_EXIT_AT_STEP=N ends the
// process at once (exit code 3, nothing tidied) just before the N-th change the update would make
// to the disk, as a kill there would; TAV_UPDATE_PAUSE_AT_STEP=N prints "paused at step N" there
// and waits until the process is killed. TAV_UPDATE_HTTP_TIMEOUT_MS=N sets the HTTP client's
// time-outs (tool_http_client.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/build_version.h"
#include "core/event_loop.h"
#include "core/text.h"
#include "patching/folder_in_use.h"
#include "patching/local_manifest_patcher.h"
#include "published/failover_published_files.h"
#include "tool_http_client.h"
#include "tool_main.h"

namespace {

using namespace Tav::Launcher;

constexpr const char* kUsage =
    "usage: tav-update --install DIR --publish LOCATION --version X.Y.Z.W [--repair] [--no-flush]\n"
    "  Updates the game folder DIR to version X.Y.Z.W published at LOCATION\n"
    "  (a folder, or an http:// or https:// URL, holding X.Y.Z.W/manifest.txt).\n"
    "  --repair    hash every installed file first and fetch the ones that differ\n"
    "  --no-flush  skip writing the staged build to disk before the swap (for tests: a killed\n"
    "              process loses nothing the system has cached, only a power cut does)\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "tav-update: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

// The composition's figures: renames refused with access denied are tried for 30 s, 250 ms
// apart, then the program that holds the folder is named; 8 download threads; 128 MiB ranges.
const RenamePolicy kRenamePolicy{30000, 250, DescribeFolderUsers};
constexpr uint64_t kMostConnections = 8;
constexpr RangePolicy kRangePolicy{134217728};
// The launcher's failover: at least 3 retries, 3 s apart; a server that cannot be reached is
// passed over for 60 s. Each failed attempt is printed as an "attempt failed at " line.
FailoverPolicy ToolFailoverPolicy() {
    FailoverPolicy policy{3, std::chrono::milliseconds(3000), {}};
    policy.attemptFailed = [](std::string_view location, std::string_view error) {
        std::printf("attempt failed at %.*s: %.*s\n", static_cast<int>(location.size()), location.data(),
                    static_cast<int>(error.size()), error.data());
        std::fflush(stdout);
    };
    return policy;
}

// Prints what the patcher reports; remembers the outcome.
class Printer final : public IEventSink {
public:
    void OnEvent(const LauncherEvent& event) override {
        if (const auto* progress = std::get_if<Events::PatchProgress>(&event)) {
            const char* stage = progress->verifying ? "verifying" : progress->comparing ? "comparing" : "downloading";
            std::printf("%s %llu/%llu bytes\n", stage,
                        static_cast<unsigned long long>(progress->doneBytes),
                        static_cast<unsigned long long>(progress->totalBytes));
        } else if (const auto* succeeded = std::get_if<Events::PatchSucceeded>(&event)) {
            std::printf("installed %s\n", ToString(succeeded->installedVersion).c_str());
            outcome = 0;
        } else if (const auto* failed = std::get_if<Events::PatchFailed>(&event)) {
            std::printf("failed: %s\n", failed->message.c_str());
            outcome = 1;
        }
        std::fflush(stdout);
    }

    std::optional<int> outcome;
};

// The test seam's step counter; empty when neither variable is set.
StepHook TestSteps() {
    const auto number = [](const char* name) -> int {
        const char* text = std::getenv(name);
        return text != nullptr ? std::atoi(text) : 0;
    };
    const int exitAt = number("TAV_UPDATE_EXIT_AT_STEP");
    const int pauseAt = number("TAV_UPDATE_PAUSE_AT_STEP");
    if (exitAt <= 0 && pauseAt <= 0) return {};
    auto steps = std::make_shared<std::atomic<int>>(0);
    return [steps, exitAt, pauseAt](std::string_view step) {
        const int n = ++*steps;
        if (n == exitAt) {
            std::fprintf(stderr, "tav-update: exit at step %d (%.*s)\n", n, static_cast<int>(step.size()),
                         step.data());
            std::_Exit(3);
        }
        if (n == pauseAt) {
            std::printf("paused at step %d\n", n);
            std::fflush(stdout);
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
    };
}

int Run(const std::string& install, const std::string& publish, const BuildVersion& version, bool repair,
        bool flush) {
    EventLoop loop;
    std::mutex mutex;
    std::condition_variable woken;
    bool pending = false;
    loop.SetWakeHandler([&] {
        std::lock_guard lock(mutex);
        pending = true;
        woken.notify_one();
    });
    Printer printer;
    {
        // One HTTP client for every download thread, as in the launcher; a folder location never uses it.
        std::shared_ptr<IHttpClient> client = MakeToolHttpClient();
        LocalManifestPatcher patcher(loop, OpenPublishedFiles(publish, client, ToolFailoverPolicy()),
                                     PathFromUtf8(install), RenameUnlessInUse, kRenamePolicy, kMostConnections,
                                     kRangePolicy,
                                     flush ? FlushFunction(FlushFileSystem)
                                           : FlushFunction([](const std::filesystem::path&) { return std::error_code(); }),
                                     [](std::string_view note) {
                                         std::printf("note: %.*s\n", static_cast<int>(note.size()), note.data());
                                         std::fflush(stdout);
                                     },
                                     TestSteps());
        if (repair) {
            patcher.Repair(version, printer);
        } else {
            patcher.Update(version, printer);
        }
        // The main loop: deliver what the workers posted until the outcome has arrived.
        while (!printer.outcome) {
            {
                std::unique_lock lock(mutex);
                woken.wait(lock, [&] { return pending; });
                pending = false;
            }
            loop.RunDue();
        }
    }
    loop.SetWakeHandler({});
    return *printer.outcome;
}

}  // namespace

int ToolMain(const std::vector<std::string>& arguments) {
    std::optional<std::string> install;
    std::optional<std::string> publish;
    std::optional<BuildVersion> version;
    bool repair = false;
    bool flush = true;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view arg = arguments[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        if (arg == "--install") {
            install = value();
            if (!install) return Usage("--install needs a folder");
        } else if (arg == "--publish") {
            publish = value();
            if (!publish) return Usage("--publish needs a folder or URL");
        } else if (arg == "--version") {
            const std::optional<std::string> text = value();
            if (!text) return Usage("--version needs a version");
            version = ParseBuildVersion(*text);
            if (!version) return Usage("not a version: " + *text);
        } else if (arg == "--repair") {
            repair = true;
        } else if (arg == "--no-flush") {
            flush = false;
        } else {
            return Usage("unknown argument: " + std::string(arg));
        }
    }
    if (!install || !publish || !version) return Usage("--install, --publish and --version are required");
    if (!IsValidUtf8(*install) || !IsValidUtf8(*publish)) return Usage("paths must be UTF-8");
    if ((publish->starts_with("http://") || publish->starts_with("https://")) && !MakeToolHttpClient()) {
        return Usage("this build has no HTTP client: publish LOCATION must be a folder");
    }
    try {
        return Run(*install, *publish, *version, repair, flush);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tav-update: %s\n", error.what());
        return 1;
    }
}

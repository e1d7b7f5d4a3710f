// LauncherApp in play mode with a DNS server that never answers: SIGTERM ends the run at once
// while the router's name or a download server's name is being looked up, instead of after the
// system resolver's whole time-out (Testing/hung_name_resolution.h).
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Testing/child_process.h"
#include "Testing/hung_name_resolution.h"
#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;

// Starts LauncherApp with `arguments`, waits for the log line that shows it is looking a name up
// (`phase`), sends SIGTERM and returns what went wrong (empty when it ended with code 0 within a
// few seconds).
std::string EndsAtOnceOnSigterm(const std::vector<std::string>& arguments, const std::string& phase) {
    Testing::TempDir folder;
    std::vector<std::string> argv = {TAV_LAUNCHER_APP, "--install", (folder / "game").string(), "--login-url",
                                     "https://login.localhost/"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("--play");
    Testing::ChildProcess launcher(
        argv, Testing::EnvironmentWith({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                                       {"HOME=" + folder.path().string(), "XDG_DATA_HOME=" + (folder / "data").string(),
                                        "XDG_CONFIG_HOME=" + (folder / "config").string()}));
    std::string seen;
    while (seen.find(phase) == std::string::npos) {
        const std::optional<std::string> line = launcher.ReadLine(10s);
        if (!line) return "no \"" + phase + "\" in the output:\n" + seen;
        seen += *line + "\n";
    }
    // The lookup is under way (the phase starts it); give it a moment to be truly stuck.
    std::this_thread::sleep_for(500ms);
    const auto sent = std::chrono::steady_clock::now();
    launcher.Signal(SIGTERM);
    std::string rest;
    const int code = launcher.Finish(&rest, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::string failures;
    // Stopped before its outcome, the run did not play.
    if (code != 1) failures += "exit code " + std::to_string(code) + "\n";
    if (took > 3s) failures += "SIGTERM took " + std::to_string(took.count()) + " ms to end the run\n";
    if (!failures.empty()) failures += seen + rest;
    return failures;
}

TEST(LauncherExitTest, SigtermEndsThePlayAtOnceWhileADnsServerIsSilent) {
    if (!Testing::CanHangNameResolution()) GTEST_SKIP() << "this machine does not allow private namespaces";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Testing::ExitAfterWithHungNameResolution([] {
                    // The router's name (UDP check), then a download server's name (patching).
                    std::string failures = EndsAtOnceOnSigterm(
                        {"--router", "router.halvoria.test", "--publish", "https://downloads.halvoria.test/"},
                        "Launcher phase: checkingRouter");
                    Testing::TempDir router;
                    Testing::WriteFile(router / "router.txt", "required=1.0.0.1\nmaintenance=false\n");
                    failures += EndsAtOnceOnSigterm({"--router-file", (router / "router.txt").string(), "--publish",
                                                     "https://downloads.halvoria.test/"},
                                                    "Launcher phase: patching");
                    return failures;
                }),
                testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Tav::Launcher

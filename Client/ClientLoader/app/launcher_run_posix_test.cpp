// The composition in-process, with a short ready re-check so that the end of a maintenance
// period shows within a test (the launcher itself re-checks every minute; the process tests
// show that it waits).
#include "app/launcher_run.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Testing/child_process.h"
#include "Testing/temp_dir.h"
#include "core/text.h"
#include "game/scoped_environment.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;
using Testing::ReadFile;
using Testing::WriteFile;

TEST(LauncherRunTest, PlayModeWaitsOutMaintenanceThenPlays) {
    Testing::TempDir dir;
    const ScopedEnvironment data("XDG_DATA_HOME", (dir / "data").c_str());
    const ScopedEnvironment config("XDG_CONFIG_HOME", (dir / "config").c_str());
    const ScopedEnvironment record("TAV_FAKEGAME_RECORD", (dir / "record.txt").c_str());
    // Headless: with a display Run would open the window.
    const ScopedEnvironment x11("DISPLAY", nullptr);
    const ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
    std::filesystem::create_directories(dir / "source");
    std::filesystem::copy_file(TAV_FAKEGAME_PATH, dir / "source/Halvoria.exe");
    Testing::ChildProcess publisher(
        {TAV_PUBLISH_TOOL, (dir / "source").string(), (dir / "publish").string(), "1.0.0.1"});
    ASSERT_EQ(publisher.Finish(), 0);
    WriteFile(dir / "router.txt", "required=1.0.0.1\nmaintenance=true\n");

    LauncherOptions options;
    options.installFolder = dir / "game";
    options.publishLocation = (dir / "publish").string();
    options.routerFile = dir / "router.txt";
    options.loginUrl = "login.localhost";
    options.play = true;
    RunTimings timings;
    timings.readyRecheckInterval = 100ms;

    // Ends the maintenance once the launcher has shown it, from beside the main loop.
    const auto log = dir / "data/HalvoriaLauncher/launcher.log";
    std::thread maintenanceEnds([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(log) &&
                ReadFile(log).find(", maintenance\r\n") != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // A few re-checks still see the maintenance first. The new file is renamed into place,
        // as an operator's tool replaces it: a re-check must never read it half-written.
        std::this_thread::sleep_for(300ms);
        WriteFile(dir / "router.txt.new", "required=1.0.0.1\nmaintenance=false\n");
        std::filesystem::rename(dir / "router.txt.new", dir / "router.txt");
    });
    const int exitCode = Launcher::Run(options, "", {}, timings);
    maintenanceEnds.join();

    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "record.txt"));
    const std::string text = ReadFile(log);
    const size_t maintenance = text.find("required 1.0.0.1, maintenance\r\n");
    const size_t started = text.find("Starting the game: ");
    ASSERT_NE(maintenance, std::string::npos);
    EXPECT_GT(started, maintenance);
    EXPECT_NE(started, std::string::npos);
}

// A launcher installed by a package sits in a folder the player cannot write to; it must say so
// instead of failing each update.
TEST(LauncherRunTest, SelfUpdateNeedsAWritableOwnFolder) {
    Testing::TempDir dir;
    EXPECT_EQ(SelfUpdateFolderProblem(dir.path()), "");
    EXPECT_EQ(SelfUpdateFolderProblem(dir / "missing"),
              "The launcher cannot update itself: its folder " + PathForMessage(dir / "missing") +
                  " is not writable; the package manager updates it.");
    if (geteuid() != 0) {  // root may write to any folder
        std::filesystem::create_directory(dir / "readonly");
        std::filesystem::permissions(dir / "readonly", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
        EXPECT_NE(SelfUpdateFolderProblem(dir / "readonly"), "");
    }
}

}  // namespace
}  // namespace Tav::Launcher

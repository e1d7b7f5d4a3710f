// Runs the built LauncherApp as a real child process: a copy of it in a fresh folder, so that a
// site.txt can lie beside it, with its own data and config homes so that anything it creates
// shows up. The game is tav-fakegame, published with tav-publish into a publish folder; the
// router is a router file or tav-router over UDP on loopback.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Testing/child_process.h"
#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"
#include "core/build_version.h"
#include "core/launcher_options.h"
#include "patching/install_build.h"
#include "patching/file_hash.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;
using Testing::ChildProcess;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and error
    std::string log;     // launcher.log
};

// Waits until `done` holds, at most `patience`; false when it never did.
template <typename Condition>
bool WaitFor(Condition done, std::chrono::milliseconds patience = 60s,
             std::chrono::milliseconds step = 10ms) {
    const auto deadline = Clock::now() + patience;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

class LauncherAppTest : public testing::Test {
protected:
    LauncherAppTest() {
        std::filesystem::create_directories(dir_ / "bin");
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::copy_file(TAV_LAUNCHER_APP, app_);
    }

    // The launcher's environment: its own homes and the fake game's record file.
    std::vector<std::string> Environment() const {
        return Testing::EnvironmentWith(
            {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TAV_FAKEGAME_RECORD",
             "TAV_FAKEGAME_RUN_MS", "TAV_FAKEGAME_EXIT_CODE", "TAV_FAKEGAME_ENV"},
            {"HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + dataHome().string(),
             "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
             "TAV_FAKEGAME_RECORD=" + record().string()});
    }

    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& arguments,
                                        ChildProcess::Streams streams = {}) {
        std::vector<std::string> argv = {app_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(argv, Environment(), streams);
    }

    Outcome Run(const std::vector<std::string>& arguments, ChildProcess::Streams streams = {}) {
        auto child = Start(arguments, streams);
        Outcome outcome;
        outcome.exitCode = child->Finish(&outcome.output);
        outcome.log = Log();
        return outcome;
    }

    // Publishes `files` (relative path -> content) as `version`, the fake game as Halvoria.exe
    // unless `withGame` is false.
    void Publish(const std::string& version, const std::map<std::string, std::string>& files,
                 bool withGame = true, const char* copies = nullptr) {
        const auto source = dir_ / ("source-" + version);
        std::filesystem::remove_all(source);
        std::filesystem::create_directories(source);
        if (withGame) {
            std::filesystem::copy_file(TAV_FAKEGAME_PATH, source / "Halvoria.exe");
        }
        for (const auto& [path, content] : files) {
            WriteFile(source / path, content);
        }
        std::vector<std::string> argv = {TAV_PUBLISH_TOOL, source.string(), publish().string(),
                                         version};
        if (copies != nullptr) {
            argv.emplace_back(copies);
        }
        ChildProcess publisher(argv);
        std::string output;
        ASSERT_EQ(publisher.Finish(&output), 0) << output;
    }

    void WriteRouterFile(const std::string& version, bool maintenance) {
        WriteFile(dir_ / "router.txt", "required=" + version + "\nmaintenance=" +
                                           (maintenance ? "true" : "false") + "\n");
    }

    std::vector<std::string> PlayArguments(const std::vector<std::string>& router = {}) const {
        std::vector<std::string> arguments = {"--install", game().string(), "--publish",
                                              publish().string(), "--login-url",
                                              "https://login.localhost/a b"};
        if (router.empty()) {
            arguments.insert(arguments.end(), {"--router-file", (dir_ / "router.txt").string()});
        } else {
            arguments.insert(arguments.end(), router.begin(), router.end());
        }
        arguments.insert(arguments.end(), {"--arg", "-level=two words", "--play"});
        return arguments;
    }

    // The fake game's arguments, argv[0] first; empty when it never ran.
    std::vector<std::string> GameArguments() const {
        std::vector<std::string> arguments;
        if (!std::filesystem::exists(record())) {
            return arguments;
        }
        std::istringstream lines(ReadFile(record()));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("arg=")) {
                arguments.push_back(line.substr(4));
            }
        }
        return arguments;
    }

    std::vector<std::string> ExpectedGameArguments() const {
        return {(game() / "Halvoria.exe").string(), "-TavLoginUrl=https://login.localhost/a b",
                "-level=two", "words", "-fullscreen"};
    }

    std::string Log(const std::string& folder = "HalvoriaLauncher") const {
        const auto file = dataHome() / folder / "launcher.log";
        return std::filesystem::exists(file) ? ReadFile(file) : std::string();
    }

    std::optional<std::string> InstalledVersion() const {
        const auto version = ReadInstalledVersion(game());
        return version ? std::optional(ToString(*version)) : std::nullopt;
    }

    std::filesystem::path dataHome() const { return dir_ / "data"; }
    std::filesystem::path publish() const { return dir_ / "publish"; }
    std::filesystem::path game() const { return dir_ / "game"; }
    std::filesystem::path record() const { return dir_ / "record.txt"; }
    bool HomeIsUntouched() const {
        return !std::filesystem::exists(dataHome()) && std::filesystem::is_empty(dir_ / "home");
    }

    TempDir dir_;
    std::filesystem::path app_ = dir_ / "bin" / "LauncherApp";
};

const std::string kUsageOnStderr = std::string(kUsageText) + "\n";

TEST_F(LauncherAppTest, InvalidOptionsShowTheUsageAndCreateNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"no arguments", {}},
        {"bare --install", {"--install"}},
        {"unknown option", {"--install", "g", "--colour", "blue"}},
        {"bad router", {"--install", "g", "--router", "r:0"}},
        {"both router options", {"--install", "g", "--router", "r", "--router-file", "f"}},
        {"--play cannot silence the usage", {"--play"}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.exitCode, 1) << c.name;
        EXPECT_EQ(outcome.output, kUsageOnStderr) << c.name;
        EXPECT_TRUE(HomeIsUntouched()) << c.name;
    }
}

TEST_F(LauncherAppTest, SiteFileBesideTheExecutableChoosesTheSite) {
    struct Case {
        const char* name;
        const char* siteFile;  // nullptr: none
        std::vector<std::string> arguments;
        const char* publishUrl;
    };
    const Case cases[] = {
        {"no site.txt: live service", nullptr, {"--install", "g"},
         "https://download.halvoria.com/ue/"},
        {"site.txt names a test environment", "\xEF\xBB\xBFqa2\r\n", {"--install", "g"},
         "http://download.qa2.test.halvoria-games.com/ue/"},
        {"site.txt wins over --publish", "qa2",
         {"--install", "g", "--publish", "http://download.qa7.test.halvoria-games.com/ue/?k=1"},
         "http://download.qa7.test.halvoria-games.com/ue/"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir_ / "bin" / "site.txt");
        if (c.siteFile != nullptr) {
            WriteFile(dir_ / "bin" / "site.txt", c.siteFile);
        }
        // This build reads publish locations from folders only: the http(s) location the site
        // implies is named in the refusal, before anything is created.
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.exitCode, 1) << c.name;
        EXPECT_THAT(outcome.output, HasSubstr(std::string("cannot download from ") + c.publishUrl))
            << c.name;
        EXPECT_TRUE(HomeIsUntouched()) << c.name;
    }
}

TEST_F(LauncherAppTest, WithoutPlayTheMissingWindowEndsWithFiveAndIsLoggedInTheSitesFolder) {
    WriteFile(dir_ / "bin" / "site.txt", "qa2\n");
    const Outcome outcome = Run({"--install", game().string(), "--publish", publish().string()});
    EXPECT_EQ(outcome.exitCode, 5);
    EXPECT_THAT(outcome.output, HasSubstr("The launcher window is not available"));
    EXPECT_THAT(Log("HalvoriaLauncher qa2"), HasSubstr("The launcher window is not available"));
    EXPECT_FALSE(std::filesystem::exists(game()));
}

}  // namespace
}  // namespace Tav::Launcher

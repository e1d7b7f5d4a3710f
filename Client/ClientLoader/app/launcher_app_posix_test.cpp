// Runs the built LauncherApp as a real child process: a copy of it in a fresh folder, so that a
// site.txt can lie beside it, with its own data and config homes so that anything it creates
// shows up. The game is tav-fakegame, published with tav-publish into a publish folder; the
// router is a router file or tav-router over UDP on loopback. The launcher runs headless (no
// display in its environment) unless a test gives it a private X server.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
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
#include "Testing/local_servers.h"
#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"
#include "Testing/test_certificates.h"
#include "Testing/xvfb_display.h"
#include "core/build_version.h"
#include "core/launcher_options.h"
#include "formats/file_hash.h"
#include "patching/install_build.h"
#include "selfupdate/file_version.h"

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

// Runs a tool to its end; a failure shows its output.
void RunTool(const std::vector<std::string>& argv) {
    ChildProcess tool(argv);
    std::string output;
    ASSERT_EQ(tool.Finish(&output), 0) << argv[0] << ": " << output;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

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
public:  // the case tables set the scene through the fixture
    LauncherAppTest() {
        std::filesystem::create_directories(dir_ / "bin");
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::copy_file(TAV_LAUNCHER_APP, app_);
    }

    // The launcher's environment: its own homes and the fake game's record file, and the X
    // server of UseDisplay or no display at all.
    std::vector<std::string> Environment() const {
        std::vector<std::string> add = {
            "HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + dataHome().string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "TAV_FAKEGAME_RECORD=" + record().string()};
        add.insert(add.end(), extraEnvironment_.begin(), extraEnvironment_.end());
        if (display_) {
            const char* sanitizer = std::getenv("ASAN_OPTIONS");
            // GTK and WebKit keep memory to the end of the process by design; the launcher's own
            // leaks are looked for by the headless runs.
            add.insert(add.end(), {"DISPLAY=" + display_->name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                   std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                                       ":detect_leaks=0"});
        }
        std::vector<std::string> drop = {
            "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TAV_FAKEGAME_RECORD",
            "TAV_FAKEGAME_RUN_MS", "TAV_FAKEGAME_EXIT_CODE", "TAV_FAKEGAME_ENV", "DISPLAY",
            "WAYLAND_DISPLAY", "GDK_BACKEND", "ASAN_OPTIONS", "TAV_TEST_PRESS_PLAY",
            "TAV_TEST_PAGE_SCRIPT", "TAV_TEST_PAGE_REPORT", "TAV_TEST_SCREENSHOTS",
            "TAV_TEST_NEWS_HOST", "TAV_TEST_NEWS_APP_ID"};
        // A variable a test sets replaces the inherited one (a trust store, for instance).
        for (const std::string& variable : extraEnvironment_) {
            drop.push_back(variable.substr(0, variable.find('=')));
        }
        return Testing::EnvironmentWith(drop, add);
    }

    // Gives the launcher a private X server; false when Xvfb is not installed.
    bool UseDisplay() {
        display_ = Testing::XvfbDisplay::Start();
        return display_ != nullptr;
    }

    // The tree of windows on the X server of UseDisplay, as xwininfo lists it.
    std::string WindowTree() const {
        ChildProcess lister({"/bin/sh", "-c", "xwininfo -root -tree -display " + display_->name()});
        std::string output;
        lister.Finish(&output);
        return output;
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
        RunTool(argv);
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

    // The game the launcher started is still up after the launcher ended (closing the launcher
    // never ends the game); the test ends it.
    void ExpectTheGameOutlivedTheLauncher() const {
        std::istringstream lines(ReadFile(record()));
        std::string pidLine;
        std::getline(lines, pidLine);
        ASSERT_TRUE(pidLine.starts_with("pid="));
        const pid_t game = static_cast<pid_t>(std::stol(pidLine.substr(4)));
        EXPECT_EQ(::kill(game, 0), 0) << "the game ended with the launcher";
        ::kill(game, SIGKILL);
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
    std::filesystem::path source(const std::string& version = "1.0.0.1") const {
        return dir_ / ("source-" + version);
    }
    std::filesystem::path record() const { return dir_ / "record.txt"; }
    bool HomeIsUntouched() const {
        return !std::filesystem::exists(dataHome()) && std::filesystem::is_empty(dir_ / "home");
    }

    TempDir dir_;
    std::filesystem::path app_ = dir_ / "bin" / "LauncherApp";
    std::unique_ptr<Testing::XvfbDisplay> display_;
    std::vector<std::string> extraEnvironment_;  // "NAME=value" for the launcher and the game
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
        const char* dataFolder;
        const char* publishUrl;
    };
    const Case cases[] = {
        {"no site.txt: live service", nullptr, {"--install", "g"}, "HalvoriaLauncher",
         "https://download.halvoria.com/ue/"},
        {"site.txt names a test environment", "\xEF\xBB\xBFqa2\r\n", {"--install", "g"},
         "HalvoriaLauncher qa2", "http://download.qa2.test.halvoria-games.com/ue/"},
        {"site.txt wins over --publish", "qa7",
         {"--install", "g", "--publish", "http://download.qa7.test.halvoria-games.com/ue/?k=1"},
         "HalvoriaLauncher qa7", "http://download.qa7.test.halvoria-games.com/ue/"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir_ / "bin" / "site.txt");
        if (c.siteFile != nullptr) {
            WriteFile(dir_ / "bin" / "site.txt", c.siteFile);
        }
        // Without a window (no display) and without --play the run ends before anything is
        // downloaded; the log in the site's folder names the location the site implies.
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.exitCode, 5) << c.name;
        EXPECT_THAT(Log(c.dataFolder), HasSubstr(std::string("publish location ") + c.publishUrl))
            << c.name;
    }
}

// A sanitizer that checks threads would stop the launcher for the races inside WebKit and the
// graphics libraries, which the window's own tests exempt; these runs are left to the other builds.
#if defined(__SANITIZE_THREAD__)
#define TAV_SKIP_WINDOW_PROCESS() GTEST_SKIP() << "WebKit in a child process under the thread checker"
#else
#define TAV_SKIP_WINDOW_PROCESS() (void)0
#endif

// With a display the window shows the page while the launcher gets ready; SIGTERM closes it
// as the player would, and the run ends with 0 without the game having started.
TEST_F(LauncherAppTest, WithADisplayTheWindowRunsUntilSigtermClosesIt) {
    TAV_SKIP_WINDOW_PROCESS();
    if (!UseDisplay()) GTEST_SKIP() << "Xvfb is not installed";
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1", false);
    std::vector<std::string> arguments = PlayArguments();
    arguments.pop_back();  // no --play
    auto child = Start(arguments);
    ASSERT_TRUE(WaitFor([&] {
        return Log().find("Launcher phase: ready, installed 1.0.0.1, required 1.0.0.1") !=
               std::string::npos;
    }, 120s)) << Log();
    EXPECT_TRUE(WaitFor([&] { return WindowTree().find("\"Halvoria\"") != std::string::npos; },
                        60s, 200ms))
        << WindowTree();
    EXPECT_TRUE(std::filesystem::is_directory(dataHome() / "HalvoriaLauncher" / "WebView2"));
    child->Signal(SIGTERM);
    std::string output;
    EXPECT_EQ(child->Finish(&output), 0) << output;
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("Launcher stopped by SIGTERM"));
    EXPECT_THAT(log, HasSubstr("Launcher exits with code 0"));
    EXPECT_THAT(log, testing::Not(HasSubstr("not available")));
    EXPECT_TRUE(GameArguments().empty());
}

// The page's Play button, pressed in the window (by the test builds' control, as a player would),
// starts the game. Closing the window while the game runs leaves the game running; exit 0.
TEST_F(LauncherAppTest, PlayPressedInTheWindowStartsTheGameWhichOutlivesTheClosedWindow) {
    TAV_SKIP_WINDOW_PROCESS();
    if (!UseDisplay()) GTEST_SKIP() << "Xvfb is not installed";
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1", false);
    extraEnvironment_ = {"TAV_TEST_PRESS_PLAY=1", "TAV_FAKEGAME_RUN_MS=60000"};
    std::vector<std::string> arguments = PlayArguments();
    arguments.pop_back();  // no --play: the page's button does it
    // The game inherits the launcher's standard streams: with them closed (so on /dev/null)
    // the launcher's end is not held open by the game.
    ChildProcess::Streams streams;
    streams.closeOutput = true;
    streams.closeError = true;
    auto child = Start(arguments, streams);
    ASSERT_TRUE(WaitFor([&] {
        return Log().find("Launcher phase: gameRunning") != std::string::npos &&
               !GameArguments().empty();
    }, 120s)) << Log();
    EXPECT_EQ(GameArguments(), ExpectedGameArguments());
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Finish(nullptr, 30s), 0);
    EXPECT_THAT(Log(), HasSubstr("Launcher exits with code 0"));
    ExpectTheGameOutlivedTheLauncher();
}

// With a display the usage is an error box titled "Halvoria" that waits for the player; play
// mode never waits on one and writes the usage to standard error.
TEST_F(LauncherAppTest, WithADisplayTheUsageIsAnErrorBoxUnlessInPlayMode) {
    TAV_SKIP_WINDOW_PROCESS();
    if (!UseDisplay()) GTEST_SKIP() << "Xvfb is not installed";
    auto child = Start({"--install"});
    EXPECT_TRUE(WaitFor([&] { return WindowTree().find("\"Halvoria\"") != std::string::npos; },
                        60s, 200ms))
        << WindowTree();
    child->Signal(SIGTERM);  // the player's answer is not awaited here
    std::string output;
    child->Finish(&output);
    EXPECT_EQ(output.find(kUsageOnStderr), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(dataHome()));

    const Outcome played = Run({"--play", "--colour", "blue"});
    EXPECT_EQ(played.exitCode, 1);
    EXPECT_EQ(played.output, kUsageOnStderr);
}

// Play mode with a window: the views go to the window too, and the outcome closes it.
TEST_F(LauncherAppTest, PlayModeWithADisplayInstallsPlaysAndClosesTheWindow) {
    TAV_SKIP_WINDOW_PROCESS();
    if (!UseDisplay()) GTEST_SKIP() << "Xvfb is not installed";
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1", false);
    const Outcome outcome = Run(PlayArguments());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_EQ(GameArguments(), ExpectedGameArguments());
    EXPECT_THAT(outcome.log, HasSubstr("Play mode ends with exit code 0"));
    EXPECT_TRUE(std::filesystem::is_directory(dataHome() / "HalvoriaLauncher" / "WebView2"));
}

TEST_F(LauncherAppTest, WithoutPlayTheMissingWindowEndsWithFiveAndIsLoggedInTheSitesFolder) {
    WriteFile(dir_ / "bin" / "site.txt", "qa2\n");
    const Outcome outcome = Run({"--install", game().string(), "--publish", publish().string()});
    EXPECT_EQ(outcome.exitCode, 5);
    EXPECT_THAT(outcome.output, HasSubstr("The launcher window is not available"));
    EXPECT_THAT(Log("HalvoriaLauncher qa2"), HasSubstr("The launcher window is not available"));
    EXPECT_FALSE(std::filesystem::exists(game()));
}


// The test router over UDP on a free loopback port.
class TestRouter {
public:
    explicit TestRouter(std::vector<std::string> answer) {
        std::vector<std::string> argv = {TAV_ROUTER_TOOL, "--bind", "127.0.0.1:0"};
        argv.insert(argv.end(), answer.begin(), answer.end());
        process_ = std::make_unique<ChildProcess>(argv);
        const std::optional<std::string> line = process_->ReadLine();
        std::smatch match;
        if (!line || !std::regex_match(*line, match,
                                       std::regex("tav-router listening on (127\\.0\\.0\\.1:\\d+)"))) {
            ADD_FAILURE() << "no listening line: " << line.value_or("(none)");
            return;
        }
        address_ = match[1];
    }
    const std::string& address() const { return address_; }
    // Stops the router; its request lines.
    std::vector<std::string> Stop() {
        process_->Signal(SIGTERM);
        std::string output;
        EXPECT_EQ(process_->Finish(&output), 0);
        std::vector<std::string> requests;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("request from")) {
                requests.push_back(line);
            }
        }
        return requests;
    }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
};

TEST_F(LauncherAppTest, FreshInstallThenPlayOverTheUdpRouter) {
    Publish("1.0.0.1", {{"data/numbers.txt", "1 2 3\n"}});
    TestRouter router({"--version", "1.0.0.1"});
    const Outcome outcome = Run(PlayArguments({"--router", router.address()}));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_EQ(GameArguments(), ExpectedGameArguments());
    EXPECT_EQ(InstalledVersion(), "1.0.0.1");
    EXPECT_EQ(ReadFile(game() / "data/numbers.txt"), "1 2 3\n");
    const std::string started = "Starting the game: \"" + (game() / "Halvoria.exe").string() +
                                "\" -TavLoginUrl=\"https://login.localhost/a b\" -level=two words "
                                "-fullscreen";
    EXPECT_THAT(outcome.log, HasSubstr(" " + started + "\r\n"));
    // Standard error carries the same lines, without the time stamps.
    EXPECT_THAT(outcome.output, HasSubstr(started + "\n"));
    for (const char* line : {"Launcher phase: patching, required 1.0.0.1",
                             "Launcher phase: gameRunning, installed 1.0.0.1, required 1.0.0.1",
                             "Play mode ends with exit code 0", "Launcher exits with code 0"}) {
        EXPECT_THAT(outcome.log, HasSubstr(line));
    }
    // Start, after the patch, before the game, after it: four checks.
    EXPECT_EQ(router.Stop().size(), 4u);
}

TEST_F(LauncherAppTest, UpdateKeepsThePlayersFiles) {
    Publish("1.0.0.1", {{"data/map.txt", "old map\n"}, {"data/same.txt", "unchanged\n"}});
    Publish("1.0.0.2", {{"data/map.txt", std::string(200000, 'n') + "new map\n"},
                        {"data/same.txt", "unchanged\n"}},
            true, "--packed");
    WriteRouterFile("1.0.0.1", false);
    ASSERT_EQ(Run(PlayArguments()).exitCode, 0);
    WriteFile(game() / "saved/player.cfg", "volume=3\n");
    std::filesystem::remove(record());

    WriteRouterFile("1.0.0.2", false);
    const Outcome outcome = Run(PlayArguments());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_EQ(InstalledVersion(), "1.0.0.2");
    EXPECT_EQ(ReadFile(game() / "data/map.txt"), std::string(200000, 'n') + "new map\n");
    EXPECT_EQ(ReadFile(game() / "saved/player.cfg"), "volume=3\n");
    EXPECT_EQ(GameArguments(), ExpectedGameArguments());
    EXPECT_THAT(outcome.log, HasSubstr("Launcher phase: patching, installed 1.0.0.1, required 1.0.0.2"));
}

TEST_F(LauncherAppTest, PlayModeOutcomesBecomeExitCodesAndTheirReasonsAreLogged) {
    struct Case {
        const char* name;
        std::function<void(LauncherAppTest&)> setUp;
        int exitCode;
        const char* phase;
        bool message;  // the controller words a sentence (an outage the page words itself)
    };
    const Case cases[] = {
        {"damaged manifest",
         [](LauncherAppTest& test) {
             test.Publish("1.0.0.1", {{"a.txt", "a"}});
             WriteFile(test.publish() / "1.0.0.1/manifest.txt", "not a manifest\n");
             test.WriteRouterFile("1.0.0.1", false);
         },
         2, "Launcher phase: patchFailed", true},
        {"router file missing",
         [](LauncherAppTest& test) { test.Publish("1.0.0.1", {{"a.txt", "a"}}); }, 3,
         "Launcher phase: routerUnreachable", false},
        {"no game executable in the build",
         [](LauncherAppTest& test) {
             test.Publish("1.0.0.1", {{"a.txt", "a"}}, false);
             test.WriteRouterFile("1.0.0.1", false);
         },
         4, "Launcher phase: ready, installed 1.0.0.1, required 1.0.0.1", true},
    };
    for (const auto& c : cases) {
        for (const auto& folder : {publish(), game(), dataHome(), dir_ / "router.txt"}) {
            std::filesystem::remove_all(folder);
        }
        c.setUp(*this);
        const Outcome outcome = Run(PlayArguments());
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.name << "\n" << outcome.output;
        EXPECT_THAT(outcome.log, HasSubstr(c.phase)) << c.name;
        // The sentence the page would have shown says why.
        EXPECT_EQ(outcome.log.find("Launcher message: ") != std::string::npos, c.message)
            << c.name;
        EXPECT_THAT(outcome.log, HasSubstr("Play mode ends with exit code " +
                                           std::to_string(c.exitCode)))
            << c.name;
        EXPECT_TRUE(GameArguments().empty()) << c.name;
    }
}

TEST_F(LauncherAppTest, SilentUdpRouterEndsWithThreeAfterOneChecksFiveAttempts) {
    Publish("1.0.0.1", {{"a.txt", "a"}});
    TestRouter router({"--silent"});
    const auto started = Clock::now();
    const Outcome outcome = Run(PlayArguments({"--router", router.address()}));
    EXPECT_EQ(outcome.exitCode, 3) << outcome.output;
    // Five requests, two seconds apart: about ten seconds, and no second check.
    EXPECT_GE(Clock::now() - started, 9s);
    EXPECT_EQ(router.Stop().size(), 5u);
    EXPECT_THAT(outcome.log, HasSubstr("Launcher phase: routerUnreachable"));
    EXPECT_FALSE(std::filesystem::exists(game()));
}

// A run that a signal ends before its outcome did not play: a script that stops a waiting or
// hung run must not read success.
TEST_F(LauncherAppTest, MaintenanceWaitsUntilSigtermStopsTheRunWithoutSuccess) {
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1", true);
    auto child = Start(PlayArguments());
    ASSERT_TRUE(WaitFor([&] {
        return Log().find("Launcher phase: ready, installed 1.0.0.1, required 1.0.0.1, "
                          "maintenance") != std::string::npos;
    }));
    // Play is not offered during maintenance: the launcher waits for the next check, a minute
    // away (the end of maintenance is shown by the composition's own test, with a short interval).
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(GameArguments().empty());
    child->Signal(SIGTERM);
    std::string output;
    EXPECT_EQ(child->Finish(&output, 30s), 1) << output;
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("Launcher stopped by SIGTERM"));
    EXPECT_THAT(log, HasSubstr("Play mode ends with exit code 1: stopped by SIGTERM before the "
                               "run had its outcome"));
    EXPECT_THAT(log, HasSubstr("Launcher exits with code 1"));
}

TEST_F(LauncherAppTest, SigtermDuringADownloadKeepsTheDoneRangesForTheNextRun) {
    // A file of two ranges: a whole 128 MiB range and a 4 KiB tail, fetched side by side, so
    // the tail is done long before the large range.
    constexpr size_t kRange = 134217728;
    const std::string content = Testing::NoiseBytes(kRange + 4096, 7);
    Publish("1.0.0.1", {{"big.bin", content}});
    WriteRouterFile("1.0.0.1", false);
    const auto downloads = dir_ / "game.launcher-download";

    auto child = Start(PlayArguments());
    auto doneRanges = [&] {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(downloads, ignored)) {
            if (entry.path().string().ends_with(".ranges")) {
                const std::string text = ReadFile(entry.path());
                return static_cast<int>(std::count(text.begin(), text.end(), '\n')) - 1;
            }
        }
        return -1;
    };
    ASSERT_TRUE(WaitFor([&] { return doneRanges() >= 1; }, 60s, 1ms));
    // Frozen, so that what the record says stays true until the signal is in.
    child->Signal(SIGSTOP);
    const int done = doneRanges();
    child->Signal(SIGTERM);
    child->Signal(SIGCONT);
    std::string output;
    EXPECT_EQ(child->Finish(&output, 60s), 1) << output;
    EXPECT_THAT(Log(), HasSubstr("Launcher stopped by SIGTERM"));
    EXPECT_FALSE(InstalledVersion());
    if (done != 1) {
        GTEST_SKIP() << "the whole file was done before the launcher could be stopped";
    }

    // The published tail now differs: a run that fetched it again would assemble a file whose
    // hash is wrong. One that fetches only the missing range assembles the published build.
    std::fstream published(publish() / "1.0.0.1/files/big.bin",
                           std::ios::in | std::ios::out | std::ios::binary);
    published.seekp(static_cast<std::streamoff>(kRange));
    published << std::string(4096, 'x');
    published.close();
    const Outcome resumed = Run(PlayArguments());
    EXPECT_EQ(resumed.exitCode, 0) << resumed.output;
    EXPECT_EQ(InstalledVersion(), "1.0.0.1");
    EXPECT_EQ(HashFile(game() / "big.bin"), HashFile(source() / "big.bin"));
}

TEST_F(LauncherAppTest, ClosedOrBrokenStandardStreamsDoNotStopThePlay) {
    struct Case {
        const char* name;
        ChildProcess::Streams streams;
    };
    const Case cases[] = {
        {"standard error's reader gone", {false, false, false, true}},
        {"standard error closed", {false, false, true, false}},
        {"all three closed", {true, true, true, false}},
    };
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1", false);
    for (const auto& c : cases) {
        std::filesystem::remove_all(dataHome());
        std::filesystem::remove(record());
        const Outcome outcome = Run(PlayArguments(), c.streams);
        EXPECT_EQ(outcome.exitCode, 0) << c.name;
        EXPECT_EQ(GameArguments(), ExpectedGameArguments()) << c.name;
        EXPECT_THAT(outcome.log, HasSubstr("Launcher exits with code 0")) << c.name;
        // The game gets standard streams of its own: /dev/null where the launcher had none.
        const std::string record = ReadFile(this->record());
        for (const char* fd : {"fd=0\n", "fd=1\n", "fd=2\n"}) {
            EXPECT_THAT(record, HasSubstr(fd)) << c.name;
        }
    }
}

// The launcher updating itself: the built LauncherApp stamped 1.0.0.1 and signed by the test
// signer, releases made from it with the operators' tools (tav-stamp, tav-sign, tav-publish
// --launcher), and only the test CA trusted (SharedTestCertificates sets SSL_CERT_FILE and
// SSL_CERT_DIR, which the launchers inherit). The game is up to date, so each run plays at once.
class LauncherSelfUpdateTest : public LauncherAppTest {
protected:
    static const Testing::TestCertificates& Certs() { return Testing::SharedTestCertificates(); }

    void SetUp() override {
        MakeLauncher(app_, "1.0.0.1", Certs().signer);
        Publish("1.0.0.1", {{"a.txt", "a"}});
        WriteRouterFile("1.0.0.1", false);
    }

    static void MakeLauncher(const std::filesystem::path& path, const std::string& version,
                             const Testing::TestCertificate& signer) {
        // Made beside `path` and renamed into place, as the swap does: `path` may still run.
        std::filesystem::create_directories(path.parent_path());
        const auto made = path.parent_path() / (path.filename().string() + ".making");
        std::filesystem::copy_file(TAV_LAUNCHER_APP, made,
                                   std::filesystem::copy_options::overwrite_existing);
        RunTool({TAV_STAMP_TOOL, made.string(), version});
        RunTool({TAV_SIGN_TOOL, "--cert", signer.certificate.string(), "--key",
                 signer.key.string(), made.string()});
        std::filesystem::rename(made, path);
    }

    void PublishLauncher(const std::string& version, const Testing::TestCertificate& signer) {
        const auto built = dir_ / "launcher-build" / "LauncherApp";
        MakeLauncher(built, version, signer);
        RunTool({TAV_PUBLISH_TOOL, "--launcher", built.string(), releases().string()});
    }

    std::vector<std::string> Arguments() const {
        std::vector<std::string> arguments = PlayArguments();
        arguments.insert(arguments.end(), {"--launcher-releases", releases().string()});
        return arguments;
    }

    std::filesystem::path releases() const { return dir_ / "releases"; }
};

TEST_F(LauncherSelfUpdateTest, RestartsIntoANewerReleaseWhichConfirmsAndPlays) {
    PublishLauncher("1.0.0.2", Certs().signer);
    // The new launcher shares the old one's standard error: the output ends when both have.
    const Outcome outcome = Run(Arguments());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_EQ(ReadFileVersion(app_), (BuildVersion{1, 0, 0, 2}));
    for (const char* line : {"Launcher update found: 1.0.0.2 is downloaded and verified",
                             "Launcher update: restarting into 1.0.0.2",
                             "Launcher update: the new launcher confirmed its start; this "
                             "launcher closes"}) {
        EXPECT_EQ(CountOf(outcome.log, line), 1u) << line << "\n" << outcome.log;
    }
    // The new launcher, with the same options, found nothing newer, cleared the old file away
    // and played; the old one never got that far.
    EXPECT_EQ(CountOf(outcome.log, "Launcher started for site"), 2u) << outcome.log;
    EXPECT_EQ(CountOf(outcome.log, "Launcher exits with code 0"), 2u) << outcome.log;
    EXPECT_EQ(CountOf(outcome.log, "Play mode ends with exit code 0"), 1u) << outcome.log;
    EXPECT_EQ(GameArguments(), ExpectedGameArguments());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "bin" / "LauncherApp.old"));
}

TEST_F(LauncherSelfUpdateTest, AReleaseOfAnotherSignerIsLoggedAndThePlayGoesOn) {
    PublishLauncher("1.0.0.2", Certs().otherOrganisation);
    const Outcome outcome = Run(Arguments());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    const std::string message =
        "Launcher update check failed: The launcher 1.0.0.2 is not signed by "
        "CN=Halvoria Test Signer, O=Tarnvik Test, C=SE; it is not installed.";
    EXPECT_THAT(outcome.log, HasSubstr(" " + message + "\r\n"));
    EXPECT_THAT(outcome.output, HasSubstr(message + "\n"));
    EXPECT_EQ(ReadFileVersion(app_), (BuildVersion{1, 0, 0, 1}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "bin" / ".update" / "LauncherApp.new"));
    EXPECT_EQ(CountOf(outcome.log, "Launcher started for site"), 1u);
    EXPECT_EQ(GameArguments(), ExpectedGameArguments());
}

// The last exit code a launcher logged.
std::optional<int> LastLoggedExitCode(const std::string& log) {
    const std::string line = "Launcher exits with code ";
    const size_t at = log.rfind(line);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stoi(log.substr(at + line.size()));
}

// A play run that restarted into a newer launcher reports how the play went: the old launcher
// waits for the new one and ends with its exit code (here the game cannot be started: 4), not
// with 0 as soon as the new one has confirmed its start.
TEST_F(LauncherSelfUpdateTest, InPlayModeTheOldLauncherEndsWithTheNewOnesOutcome) {
    PublishLauncher("1.0.0.2", Certs().signer);
    std::vector<std::string> arguments = Arguments();
    arguments.insert(arguments.end(), {"--game", "Missing.exe"});
    const Outcome outcome = Run(arguments);
    EXPECT_EQ(outcome.exitCode, 4) << outcome.output;
    EXPECT_EQ(ReadFileVersion(app_), (BuildVersion{1, 0, 0, 2}));
    EXPECT_EQ(CountOf(outcome.log, "Play mode ends with exit code 4"), 1u) << outcome.log;
    EXPECT_EQ(CountOf(outcome.log, "Launcher update: the new launcher ended with exit code 4"), 1u)
        << outcome.log;
    EXPECT_EQ(CountOf(outcome.log, "Launcher exits with code 4"), 2u) << outcome.log;
    EXPECT_EQ(CountOf(outcome.log, "Launcher exits with code 0"), 0u) << outcome.log;
}

// A SIGTERM for the old launcher, which waits for the new one, reaches the new one: the run ends
// as a SIGTERM ends a launcher (the game keeps running), and the old launcher ends with the new
// one's exit code instead of waiting for the game.
TEST_F(LauncherSelfUpdateTest, ASigtermForTheOldLauncherIsPassedOnToTheNewOne) {
    PublishLauncher("1.0.0.2", Certs().signer);
    extraEnvironment_.push_back("TAV_FAKEGAME_RUN_MS=600000");
    auto child = Start(Arguments());
    ASSERT_TRUE(WaitFor([&] { return Log().find("Launcher phase: gameRunning") != std::string::npos; }))
        << Log();
    ASSERT_EQ(CountOf(Log(), "Launcher started for site"), 2u);  // the game runs under the new one
    child->Signal(SIGTERM);
    // The old launcher ends (it is not reaped yet: the game it outlived holds its output open).
    EXPECT_TRUE(WaitFor([&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child->pid();
    }));
    ExpectTheGameOutlivedTheLauncher();
    std::string output;
    const int exitCode = child->Finish(&output, 60s);
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "Launcher stopped by SIGTERM"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Launcher exits with code"), 2u) << log;
    EXPECT_EQ(std::optional(exitCode), LastLoggedExitCode(log)) << output;
}

// Another process holds the launcher folder's update lock (here: a process of this user; no other
// user can open the lock file). The launcher's check gives up after a while with a message and
// the play goes on; a SIGTERM during the wait ends the launcher at once.
TEST_F(LauncherSelfUpdateTest, AnUpdateLockHeldElsewhereHoldsNothingUpAndSigtermEndsTheWaitAtOnce) {
    PublishLauncher("1.0.0.2", Certs().signer);
    const auto lockFile = dir_ / "bin" / ".update" / "update.lock";
    std::filesystem::create_directories(lockFile.parent_path());
    WriteFile(lockFile, "");
    std::filesystem::permissions(lockFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ChildProcess holder({"/bin/sh", "-c", "exec 9<'" + lockFile.string() + "' && flock -x 9 && echo locked && exec sleep 600"});
    ASSERT_EQ(holder.ReadLine(30s), "locked");

    auto waiting = Start(Arguments());
    ASSERT_TRUE(WaitFor([&] { return Log().find("Launcher phase: checkingSelfUpdate") != std::string::npos; }));
    std::this_thread::sleep_for(500ms);  // the check waits for the lock now
    const auto signalled = Clock::now();
    waiting->Signal(SIGTERM);
    std::string output;
    waiting->Finish(&output, 60s);
    EXPECT_LT(Clock::now() - signalled, 5s) << output;
    EXPECT_THAT(Log(), HasSubstr("Launcher stopped by SIGTERM"));
    EXPECT_TRUE(GameArguments().empty());

    const Outcome outcome = Run(Arguments());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_THAT(outcome.log, HasSubstr("Launcher update check failed: Cannot check for a launcher update: "
                                       "another launcher in " + (dir_ / "bin").string() +
                                       " is updating it; this launcher tries again later.\r\n"));
    EXPECT_EQ(GameArguments(), ExpectedGameArguments());
    EXPECT_EQ(ReadFileVersion(app_), (BuildVersion{1, 0, 0, 1}));
}

// Over http from nginx on loopback.
TEST_F(LauncherAppTest, FreshInstallThenPlayOverHttp) {
    Publish("1.0.0.1", {{"data/numbers.txt", "1 2 3\n"}}, true, "--packed");
    const Testing::NginxServer server(publish());
    WriteRouterFile("1.0.0.1", false);
    std::vector<std::string> arguments = PlayArguments();
    arguments[3] = server.HttpUrl() + "/";
    const Outcome outcome = Run(arguments);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_EQ(GameArguments(), ExpectedGameArguments());
    EXPECT_EQ(ReadFile(game() / "data/numbers.txt"), "1 2 3\n");
    EXPECT_GT(server.BytesSent("/1.0.0.1/manifest.txt"), 0u);
}

TEST_F(LauncherAppTest, SigtermDuringAnHttpDownloadThenTheNextRunFetchesOnlyTheRest) {
    constexpr size_t kSize = 8 << 20;
    const std::string content = Testing::NoiseBytes(kSize, 11);
    Publish("1.0.0.1", {{"big.bin", content}});
    WriteRouterFile("1.0.0.1", false);
    std::vector<std::string> arguments = PlayArguments();
    const auto downloads = dir_ / "game.launcher-download";
    auto partBytes = [&] {
        uintmax_t most = 0;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads, ignored)) {
            if (entry.is_regular_file(ignored)) {
                most = std::max(most, entry.file_size(ignored));
            }
        }
        return most;
    };
    {
        // 1 MiB a second: the download is under way for about eight seconds.
        const Testing::NginxServer slow(publish(), {"1.0.0.1/files/big.bin", "1m"});
        arguments[3] = slow.HttpUrl() + "/";
        auto child = Start(arguments);
        ASSERT_TRUE(WaitFor([&] { return partBytes() >= (2u << 20); }));
        child->Signal(SIGTERM);
        std::string output;
        EXPECT_EQ(child->Finish(&output, 30s), 1) << output;
        EXPECT_THAT(Log(), HasSubstr("Launcher stopped by SIGTERM"));
        EXPECT_FALSE(InstalledVersion());
    }
    const uintmax_t kept = partBytes();
    ASSERT_GE(kept, 2u << 20);
    const Testing::NginxServer fast(publish());
    arguments[3] = fast.HttpUrl() + "/";
    const Outcome resumed = Run(arguments);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.output;
    EXPECT_EQ(HashFile(game() / "big.bin"), HashFile(source() / "big.bin"));
    EXPECT_LE(fast.BytesSent("/1.0.0.1/files/big.bin"), kSize - kept);
}

// The same restart with the releases served over http by nginx: the launcher reads them through
// its HTTP client, and the new launcher, given the same location, finds nothing newer.
TEST_F(LauncherSelfUpdateTest, RestartsIntoANewerReleaseServedOverHttp) {
    PublishLauncher("1.0.0.2", Certs().signer);
    const Testing::NginxServer server(releases());
    std::vector<std::string> arguments = PlayArguments();
    arguments.insert(arguments.end(), {"--launcher-releases", server.HttpUrl() + "/"});
    const Outcome outcome = Run(arguments);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_EQ(ReadFileVersion(app_), (BuildVersion{1, 0, 0, 2}));
    EXPECT_EQ(CountOf(outcome.log, "Launcher update: restarting into 1.0.0.2"), 1u) << outcome.log;
    EXPECT_EQ(CountOf(outcome.log, "Play mode ends with exit code 0"), 1u) << outcome.log;
    EXPECT_GT(server.BytesSent("/LauncherApp-1.0.0.2"), 0u);
}

// The real launcher in its window on a private X server, watched and driven through the test
// builds' page controls: a page script run on every tick whose answer lands in a report file,
// and the window's pictures per phase. The launcher runs without --play unless a test adds it,
// so the window stays until the test closes it.
class LauncherAppWindowTest : public LauncherAppTest {
protected:
    void SetUp() override {
        TAV_SKIP_WINDOW_PROCESS();
        if (!UseDisplay()) GTEST_SKIP() << "Xvfb is not installed";
    }

    std::vector<std::string> WindowArguments() const {
        std::vector<std::string> arguments = PlayArguments();
        arguments.pop_back();  // no --play
        return arguments;
    }

    void UsePageScript(const std::string& script) {
        WriteFile(dir_ / "page.js", script);
        extraEnvironment_.push_back("TAV_TEST_PAGE_SCRIPT=" + (dir_ / "page.js").string());
        extraEnvironment_.push_back("TAV_TEST_PAGE_REPORT=" + report().string());
    }

    // The news from `host` (over https) for application 7, trusting only `authority`.
    void UseNews(const std::string& host, const std::filesystem::path& authority) {
        extraEnvironment_.insert(extraEnvironment_.end(),
                                 {"TAV_TEST_NEWS_HOST=" + host, "TAV_TEST_NEWS_APP_ID=7",
                                  "SSL_CERT_FILE=" + authority.string()});
    }

    std::string PageReport() const {
        return std::filesystem::exists(report()) ? ReadFile(report()) : std::string();
    }

    // Waits until the page's report holds every one of `parts`.
    bool WaitForReport(const std::vector<std::string>& parts) const {
        return WaitFor([&] {
            const std::string shown = PageReport();
            return std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
                return shown.find(part) != std::string::npos;
            });
        }, 120s, 50ms);
    }

    // Closes the window as the player would (SIGTERM does the same): the run ends with 0.
    void Close(ChildProcess& child) {
        child.Signal(SIGTERM);
        std::string output;
        EXPECT_EQ(child.Finish(&output), 0) << output;
    }

    std::filesystem::path report() const { return dir_ / "page-report.txt"; }
};

// What the page shows: the phase and headline of the view, the news titles, the empty news text.
constexpr char kObservePage[] = R"(
const headline = document.querySelector('.headline');
const titles = [...document.querySelectorAll('.news-title')].map((title) => title.textContent);
return 'phase=' + (headline?.dataset.phase ?? '') + '\nheadline=' + (headline?.textContent ?? '') +
    '\nnews=' + titles.join('|') + '\nnewsEmpty=' +
    (document.querySelector('.news-empty')?.textContent ?? '') + '\n';
)";

// Where the store's news interface answers, as the launcher asks for it (NewsRequestUrl): nginx
// serves the folder's index for ".../v2/?appid=...".
constexpr char kNewsFile[] = "ISteamNews/GetNewsForApp/v2/index.html";

long NewsRequests(const Testing::NginxServer& nginx) {
    const std::vector<std::string> lines = nginx.AccessLog();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("/ISteamNews/GetNewsForApp/v2/") != std::string::npos;
    });
}

TEST_F(LauncherAppWindowTest, ThePageShowsTheFirstViewAndTheNewsFromTheStore) {
    const TempDir newsRoot;
    WriteFile(newsRoot / kNewsFile,
              R"({"appnews":{"appid":7,"newsitems":[{"gid":"1","title":"The harbour district opens",)"
              R"("url":"https://store.steampowered.com/news/app/7/view/1","feedlabel":"Community )"
              R"(Announcements","date":1765584000,"contents":"Boats at dawn."}]}})");
    const Testing::NginxServer nginx(newsRoot.path());
    UseNews("localhost:" + std::to_string(nginx.httpsPort()), nginx.certificates().authority);
    UsePageScript(kObservePage);
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1", false);
    auto child = Start(WindowArguments());
    EXPECT_TRUE(WaitForReport({"phase=ready\n", "headline=Ready to play\n",
                               "news=The harbour district opens\n", "newsEmpty=\n"}))
        << PageReport() << "\n" << Log();
    EXPECT_EQ(NewsRequests(nginx), 1);
    Close(*child);
}

// A store that fails each of the three attempts (3 s apart) leaves the page saying so, while
// the rest of the page works.
TEST_F(LauncherAppWindowTest, NewsThatCannotBeFetchedShowNewsUnavailable) {
    const TempDir emptyRoot;
    const Testing::NginxServer nginx(emptyRoot.path());
    struct Case {
        const char* name;
        std::string host;
        long requests;  // that reached nginx
    };
    const Case cases[] = {
        {"the store answers 404", "localhost:" + std::to_string(nginx.httpsPort()), 3},
        {"nothing listens", "localhost:" + std::to_string(Testing::FreeLoopbackPort()), 0},
    };
    UsePageScript(kObservePage);
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1", false);
    const std::vector<std::string> script = extraEnvironment_;
    for (const Case& c : cases) {
        std::filesystem::remove(report());
        extraEnvironment_ = script;
        UseNews(c.host, nginx.certificates().authority);
        const long before = NewsRequests(nginx);
        auto child = Start(WindowArguments());
        EXPECT_TRUE(WaitForReport({"phase=ready\n", "news=\n", "newsEmpty=News unavailable\n"}))
            << c.name << "\n" << PageReport();
        EXPECT_EQ(NewsRequests(nginx) - before, c.requests) << c.name;
        Close(*child);
    }
}

// The player opens the options with the gear, ticks "Window mode" and closes the dialog: the
// change is in the settings store, and the dialog opened again shows it from there.
TEST_F(LauncherAppWindowTest, TheOptionsDialogWritesTheSettingsStore) {
    UsePageScript(R"(
const phase = document.querySelector('.headline')?.dataset.phase;
const box = () => document.getElementById('option-windowMode');
const step = window.tavStep ?? 'start';
if (step === 'start' && phase === 'ready') {
  document.querySelector('.gear').click();
  window.tavStep = 'opened';
} else if (step === 'opened' && box()) {
  window.tavWas = box().checked;
  box().click();
  window.tavStep = 'changed';
} else if (step === 'changed') {
  document.querySelector('.modal [aria-label=Close]').click();
  window.tavStep = 'closed';
} else if (step === 'closed' && !document.querySelector('.modal')) {
  document.querySelector('.gear').click();
  window.tavStep = 'reopened';
} else if (step === 'reopened' && box()) {
  window.tavStep = 'shown ' + box().checked;
}
return 'step=' + (window.tavStep ?? 'start') + '\nwas=' + window.tavWas + '\n';
)");
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1", false);
    auto child = Start(WindowArguments());
    EXPECT_TRUE(WaitForReport({"step=shown true\n", "was=false\n"})) << PageReport();
    Close(*child);
    const auto store = dir_ / "config" / "Tarnvik" / "Halvoria" / "options.ini";
    ASSERT_TRUE(std::filesystem::exists(store));
    EXPECT_TRUE(std::regex_search(ReadFile(store), std::regex(R"(\[Display\]\r?\n(.*\n)*WindowMode=1\r?\n)")))
        << ReadFile(store);
}

// The player sets a download limit of 0.05 MB/s in the options: the launcher applies its lowest
// limit, keeps it in its own settings file in its data folder, and a second launcher starts with
// it and shows it in the dialog.
TEST_F(LauncherAppWindowTest, TheDownloadLimitIsKeptInTheLaunchersOwnSettings) {
    UsePageScript(R"(
const phase = document.querySelector('.headline')?.dataset.phase;
const field = () => document.getElementById('option-download-limit');
const step = window.tavStep ?? 'start';
if (step === 'start' && phase === 'ready') {
  document.querySelector('.gear').click();
  window.tavStep = 'opened';
} else if (step === 'opened' && field()) {
  window.tavWas = field().value;
  field().value = '0.05';
  field().dispatchEvent(new Event('change'));
  window.tavStep = 'changed';
} else if (step === 'changed' && field() && field().value !== '0.05') {
  window.tavStep = 'shown ' + field().value;
}
return 'step=' + (window.tavStep ?? 'start') + '\nwas=' + window.tavWas + '\n';
)");
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1", false);
    const auto settings = dataHome() / "HalvoriaLauncher" / "settings.txt";
    {
        auto child = Start(WindowArguments());
        EXPECT_TRUE(WaitForReport({"step=shown 0.1\n", "was=\n"})) << PageReport();
        Close(*child);
    }
    EXPECT_EQ(ReadFile(settings), "tav-launcher-settings 1\ndownload-limit 100000\n");
    EXPECT_THAT(Log(), HasSubstr("Download limit: 100 KB/s"));
    auto child = Start(WindowArguments());
    EXPECT_TRUE(WaitForReport({"step=shown 0.1\n", "was=0.1\n"})) << PageReport();
    Close(*child);
}

// The launcher's web process: its child that WebKit names "WebKitWebProcess" (which the kernel
// cuts to 15 characters). Nothing when there is none.
std::optional<pid_t> WebProcessOf(pid_t launcher) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // "pid (name) state parent ...": the name may hold spaces and parentheses.
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == launcher &&
            stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

// A web process that dies under a page that was showing ends the launcher: in play mode (here
// while the game runs) with exit 1 and the reason in the log; otherwise the reason also shows
// in an error box titled "Halvoria" that waits for the player, or for a stop signal.
TEST_F(LauncherAppWindowTest, AWebProcessThatCrashesEndsTheLauncherWithTheFatalError) {
    const std::string stopped =
        "The launcher stopped on an error: The launcher's page stopped unexpectedly.";
    UsePageScript(kObservePage);
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1", false);
    extraEnvironment_.push_back("TAV_FAKEGAME_RUN_MS=60000");
    {
        // The game would hold the launcher's output open to its end: none for either.
        ChildProcess::Streams streams;
        streams.closeOutput = true;
        streams.closeError = true;
        auto child = Start(PlayArguments(), streams);
        ASSERT_TRUE(WaitForReport({"phase=gameRunning\n"})) << PageReport() << "\n" << Log();
        const std::optional<pid_t> web = WebProcessOf(child->pid());
        ASSERT_TRUE(web) << "no web process under the launcher";
        ::kill(*web, SIGKILL);
        EXPECT_EQ(child->Finish(nullptr, 30s), 1);
        EXPECT_THAT(Log(), HasSubstr(stopped + "\r\n"));
        EXPECT_THAT(Log(), HasSubstr("Launcher exits with code 1"));
        ExpectTheGameOutlivedTheLauncher();
    }

    std::filesystem::remove(report());
    std::filesystem::remove_all(dataHome());
    auto child = Start(WindowArguments());
    ASSERT_TRUE(WaitForReport({"phase=ready\n"})) << PageReport();
    // The launcher window's own entry in the X server's tree; the box is another window.
    const auto halvoriaWindows = [&] {
        std::vector<std::string> ids;
        std::istringstream lines(WindowTree());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"Halvoria\"") != std::string::npos) {
                std::istringstream words(line);
                std::string id;
                words >> id;
                ids.push_back(id);
            }
        }
        return ids;
    };
    std::vector<std::string> before;
    ASSERT_TRUE(WaitFor([&] { return !(before = halvoriaWindows()).empty(); }, 60s, 200ms));
    const std::optional<pid_t> web = WebProcessOf(child->pid());
    ASSERT_TRUE(web) << "no web process under the launcher";
    ::kill(*web, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Log().find(stopped) != std::string::npos; }, 60s, 50ms))
        << Log();
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<std::string> now = halvoriaWindows();
        return std::any_of(now.begin(), now.end(), [&](const std::string& id) {
            return std::find(before.begin(), before.end(), id) == before.end();
        });
    }, 60s, 200ms)) << WindowTree();
    // The box waits for the player's answer; a stop signal answers it, and the run still ends
    // with the fatal error's code.
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Finish(nullptr, 30s), 1);
    EXPECT_THAT(Log(), HasSubstr("Launcher stopped by SIGTERM"));
    EXPECT_THAT(Log(), HasSubstr("Launcher exits with code 1"));
}

// Width and height from a PNG file's header; nothing when it is not a PNG.
std::optional<std::pair<uint32_t, uint32_t>> PngSize(const std::filesystem::path& file) {
    const std::string bytes = ReadFile(file);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    const auto word = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    return std::pair(word(16), word(20));
}

// The launcher photographs its own window in each state a player meets (TAV_TEST_SCREENSHOTS):
// a slow download (patching, then ready), maintenance (the ready phase with the banner) and a
// damaged manifest (patchFailed). The pictures are kept in artifacts/window-app/.
TEST_F(LauncherAppWindowTest, TheWindowIsPhotographedInEachState) {
    const std::filesystem::path artifacts = TAV_ARTIFACTS_DIR;
    std::filesystem::create_directories(artifacts);
    // Runs the launcher with `arguments` until it has taken each phase's picture, keeping each
    // under its artifact name.
    const auto photograph = [&](const std::vector<std::string>& arguments, const std::string& run,
                                const std::map<std::string, std::string>& wanted) {
        const auto shots = dir_ / ("shots-" + run);
        std::filesystem::create_directories(shots);
        extraEnvironment_ = {"TAV_TEST_SCREENSHOTS=" + shots.string()};
        auto child = Start(arguments);
        for (const auto& [phase, artifact] : wanted) {
            const auto shot = shots / (phase + ".png");
            ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(shot); }, 120s, 50ms))
                << run << ": no picture of " << phase << "\n" << Log();
            const auto size = PngSize(shot);
            ASSERT_TRUE(size) << run << ": " << phase << ".png is not a PNG";
            EXPECT_GE(size->first, 760u) << run << ": " << phase;
            EXPECT_GE(size->second, 480u) << run << ": " << phase;
            std::filesystem::copy_file(shot, artifacts / artifact,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        Close(*child);
    };

    // 8 MiB under the player's download limit of 400 KB/s (nginx sends 512 KiB/s): the patching
    // phase lasts about twenty seconds, time enough for the page to load and show it, then its
    // speed, time left and limit, on a busy machine.
    Publish("1.0.0.1", {{"big.bin", Testing::NoiseBytes(8 << 20, 3)}});
    WriteRouterFile("1.0.0.1", false);
    WriteFile(dataHome() / "HalvoriaLauncher" / "settings.txt", "tav-launcher-settings 1\ndownload-limit 400000\n");
    {
        const Testing::NginxServer slow(publish(), {"1.0.0.1/files/big.bin", "512k"});
        std::vector<std::string> arguments = WindowArguments();
        arguments[3] = slow.HttpUrl() + "/";
        photograph(arguments, "update",
                   {{"patching", "patching.png"}, {"patchingWithRate", "patching-speed.png"}, {"ready", "ready.png"}});
    }
    EXPECT_THAT(Log(), HasSubstr("Download limit: 400 KB/s"));
    std::filesystem::remove(dataHome() / "HalvoriaLauncher" / "settings.txt");
    WriteRouterFile("1.0.0.1", true);
    photograph(WindowArguments(), "maintenance", {{"ready", "maintenance.png"}});
    Publish("1.0.0.2", {{"a.txt", "a"}});
    WriteFile(publish() / "1.0.0.2/manifest.txt", "not a manifest\n");
    WriteRouterFile("1.0.0.2", false);
    photograph(WindowArguments(), "failed", {{"patchFailed", "patchFailed.png"}});
}

}  // namespace
}  // namespace Tav::Launcher

#include "game/process_launcher_posix.h"

#include <fcntl.h>
#include <spawn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Testing/temp_dir.h"
#include "core/event_loop.h"
#include "core/text.h"
#include "game/scoped_environment.h"

namespace Tav::Launcher {
namespace {

using Testing::TempDir;
using namespace std::chrono_literals;

const std::filesystem::path kFakeGame = TAV_FAKEGAME_PATH;
constexpr auto kDeadline = 20s;

// What the fake game wrote about its start.
struct Record {
    pid_t pid = 0;
    std::string cwd;
    std::vector<std::string> args;
    std::vector<int> fds;
    std::map<std::string, std::string> env;
};

std::string Unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

Record ReadRecord(const std::filesystem::path& path) {
    Record record;
    const std::string content = Testing::ReadFile(path);
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find('\n', start);
        const std::string_view line(content.data() + start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        const std::string_view name = line.substr(0, equals);
        const std::string value = Unescape(line.substr(equals + 1));
        if (name == "pid") {
            record.pid = std::stoi(value);
        } else if (name == "cwd") {
            record.cwd = value;
        } else if (name == "arg") {
            record.args.push_back(value);
        } else if (name == "fd") {
            record.fds.push_back(std::stoi(value));
        } else if (name.starts_with("env.")) {
            record.env[std::string(name.substr(4))] = value;
        }
    }
    return record;
}

// Collects events, and wakes the test whenever the loop has something to deliver.
class Pump final : public IEventSink {
public:
    Pump() {
        loop.SetWakeHandler([this] {
            std::lock_guard lock(mutex_);
            woken_ = true;
            wake_.notify_all();
        });
    }
    ~Pump() override { loop.SetWakeHandler({}); }

    void OnEvent(const LauncherEvent& event) override { events.push_back(event.index()); }

    // Delivers posted events until `done` holds or the deadline passes.
    template <typename Predicate>
    bool RunUntil(Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            loop.RunDue();
            if (done()) {
                return true;
            }
            std::unique_lock lock(mutex_);
            if (!wake_.wait_until(lock, deadline, [this] { return woken_; })) {
                return false;
            }
            woken_ = false;
        }
    }

    size_t Count(size_t index) const { return std::count(events.begin(), events.end(), index); }

    EventLoop loop;
    std::vector<size_t> events;  // the alternative index of each delivered event

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
};

class FailureSink final : public IEventSink {
public:
    void OnEvent(const LauncherEvent& event) override {
        if (const auto* failed = std::get_if<Events::LaunchFailed>(&event)) {
            messages.push_back(failed->message);
        } else {
            others.push_back(event.index());
        }
    }
    std::vector<std::string> messages;
    std::vector<size_t> others;
};

constexpr size_t kStarted = LauncherEvent(Events::GameStarted{}).index();
constexpr size_t kExited = LauncherEvent(Events::GameExited{}).index();

class PosixProcessLauncherTest : public ::testing::Test {
protected:
    std::filesystem::path RecordPath() const { return temp / "record.txt"; }

    // Starts `executable` with `arguments` and waits for the game to end; the log lines and
    // events are kept.
    Record RunToEnd(const std::filesystem::path& executable, const std::string& arguments) {
        std::filesystem::remove(RecordPath());
        Pump pump;
        {
            PosixProcessLauncher launcher(
                pump.loop, executable, [this](std::string_view line) { log.emplace_back(line); });
            launcher.Launch(arguments, pump);
            EXPECT_EQ(pump.events, std::vector<size_t>{kStarted});
            EXPECT_TRUE(pump.RunUntil([&] { return pump.Count(kExited) > 0; }));
        }
        pump.loop.RunDue();
        EXPECT_EQ(pump.events, (std::vector<size_t>{kStarted, kExited}));
        return ReadRecord(RecordPath());
    }

    TempDir temp;
    ScopedEnvironment record{"TAV_FAKEGAME_RECORD", RecordPath().c_str()};
    std::vector<std::string> log;
};

// The game gets what CommandLineToArgvW makes of its command line: the launcher passes the
// login address and extra arguments unquoted, so their quotes and backslashes follow the Windows
// rules, and spaces outside quotes split arguments.
TEST_F(PosixProcessLauncherTest, GameReceivesTheArgumentsWindowsWouldGiveIt) {
    struct Case {
        std::string arguments;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"-TavLoginUrl=login.example.com -fullscreen",
         {"-TavLoginUrl=login.example.com", "-fullscreen"}},
        {R"(-TavLoginUrl="https://login.example.com/sso?a=1&b=2" -windowed)",
         {"-TavLoginUrl=https://login.example.com/sso?a=1&b=2", "-windowed"}},
        {R"(-TavLoginUrl="https://login.example.com/with space")",
         {"-TavLoginUrl=https://login.example.com/with space"}},
        {"extra arg  with\tblanks", {"extra", "arg", "with", "blanks"}},
        {R"("C:\Program Files\Halvoria\\" next)", {R"(C:\Program Files\Halvoria\)", "next"}},
        {R"(a\\b c\ d\\)", {R"(a\\b)", R"(c\)", R"(d\\)"}},
        {R"(say\"hi\" \\\"x)", {R"(say"hi")", R"(\"x)"}},
        {R"("" empty "")", {"", "empty", ""}},
        {R"("a""b" c)", {R"(a"b c)"}},
        {R"("a b"" c d)", {R"(a b")", "c", "d"}},
        {R"(x""y """z)", {"xy", R"("z)"}},
        {"-name=\xC3\x86r\xC3\xB8 \xE6\x97\xA5\xE6\x9C\xAC",
         {"-name=\xC3\x86r\xC3\xB8", "\xE6\x97\xA5\xE6\x9C\xAC"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        log.clear();
        const Record got = RunToEnd(kFakeGame, c.arguments);
        std::vector<std::string> expected{kFakeGame.string()};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(got.args, expected);
        // The log shows the command line as on Windows, and it splits the same way there.
        const std::string commandLine =
            "\"" + kFakeGame.string() + "\"" + (c.arguments.empty() ? "" : " " + c.arguments);
        EXPECT_EQ(log, std::vector<std::string>{"Starting the game: " + commandLine});
        EXPECT_EQ(SplitCommandLine(commandLine), expected);
    }
}

TEST_F(PosixProcessLauncherTest, StartsInTheGameFolderWithTheLaunchersEnvironment) {
    // A patched game file has no execute bit, and its folder name may hold a space.
    const std::filesystem::path folder = temp / "Halvoria Game";
    std::filesystem::create_directories(folder);
    const std::filesystem::path game = folder / "Halvoria.exe";
    std::filesystem::copy_file(kFakeGame, game);
    std::filesystem::permissions(game, std::filesystem::perms(0644));

    // A descriptor the launcher holds open without close-on-exec (a socket, a log) must not
    // reach the game.
    const int launcherOnly = open("/dev/null", O_RDONLY);
    ASSERT_GE(launcherOnly, 3);
    ScopedEnvironment marker("TAV_TEST_MARKER", "from the launcher");
    ScopedEnvironment wanted("TAV_FAKEGAME_ENV", "TAV_TEST_MARKER");
    const Record got = RunToEnd(game, "-fullscreen");
    close(launcherOnly);
    EXPECT_THAT(got.fds, ::testing::Each(::testing::Le(2)));

    EXPECT_EQ(std::filesystem::path(got.cwd), std::filesystem::canonical(folder));
    EXPECT_NE(std::filesystem::current_path(), std::filesystem::canonical(folder));
    EXPECT_EQ(got.args, (std::vector<std::string>{game.string(), "-fullscreen"}));
    EXPECT_EQ(got.env,
              (std::map<std::string, std::string>{{"TAV_TEST_MARKER", "from the launcher"}}));
    const auto perms = std::filesystem::status(game).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::owner_exec);
    // Only the owner's bit is added.
    EXPECT_EQ(perms & std::filesystem::perms::others_exec, std::filesystem::perms::none);
}

TEST_F(PosixProcessLauncherTest, FailuresToStartAreReportedDirectly) {
    struct Case {
        std::string name;
        std::filesystem::path executable;
        std::string arguments;
        std::string message;
        bool logged;
    };
    const std::filesystem::path missing = temp / "no such folder" / "Halvoria.exe";
    const std::filesystem::path folderAsGame = temp / "folder.exe";
    std::filesystem::create_directory(folderAsGame);
    const Case cases[] = {
        {"missing executable", missing, "-fullscreen",
         "Cannot start " + PathForMessage(missing) + ": No such file or directory", true},
        {"a folder", folderAsGame, "",
         "Cannot start " + PathForMessage(folderAsGame) + ": " + SystemErrorText(EACCES), true},
        {"invalid UTF-8", kFakeGame, "-TavLoginUrl=\xFF", "The game arguments are not valid UTF-8.",
         false},
        {"overlong UTF-8", kFakeGame, "-x=\xC0\xAF", "The game arguments are not valid UTF-8.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        FailureSink sink;
        std::vector<std::string> lines;
        {
            PosixProcessLauncher launcher(loop, c.executable,
                                          [&](std::string_view line) { lines.emplace_back(line); });
            launcher.Launch(c.arguments, sink);
            EXPECT_EQ(sink.messages, std::vector<std::string>{c.message});
            EXPECT_THAT(sink.others, ::testing::IsEmpty());
        }
        loop.RunDue();
        EXPECT_THAT(sink.others, ::testing::IsEmpty());
        EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
        EXPECT_FALSE(std::filesystem::exists(RecordPath()));
    }
}

TEST_F(PosixProcessLauncherTest, EachEndedGameIsReportedOnceAndTheNextLaunchWorks) {
    ScopedEnvironment exitCode("TAV_FAKEGAME_EXIT_CODE", "3");
    Pump pump;
    {
        PosixProcessLauncher launcher(pump.loop, kFakeGame, {});
        for (size_t run = 1; run <= 2; ++run) {
            launcher.Launch("-run", pump);
            ASSERT_TRUE(pump.RunUntil([&] { return pump.Count(kExited) == run; }));
        }
    }
    pump.loop.RunDue();
    EXPECT_EQ(pump.events, (std::vector<size_t>{kStarted, kExited, kStarted, kExited}));
}

TEST_F(PosixProcessLauncherTest, ClosingTheLauncherLeavesTheGameRunningAndPostsNothing) {
    ScopedEnvironment runTime("TAV_FAKEGAME_RUN_MS", "120000");
    Pump pump;
    auto launcher = std::make_unique<PosixProcessLauncher>(pump.loop, kFakeGame, LogLine{});
    launcher->Launch("", pump);
    ASSERT_EQ(pump.events, std::vector<size_t>{kStarted});

    // The record shows that the game is up, and which process it is.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!std::filesystem::exists(RecordPath()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);  // a poll step, bounded by the deadline
    }
    const pid_t game = ReadRecord(RecordPath()).pid;
    ASSERT_GT(game, 0);

    const auto before = std::chrono::steady_clock::now();
    launcher.reset();
    // The watcher notices the stop within its 250 ms step; the bound here is loose on purpose.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);

    pump.loop.RunDue();
    EXPECT_EQ(pump.events, std::vector<size_t>{kStarted});
    EXPECT_EQ(kill(game, 0), 0) << "the game must keep running";
    int status = 0;
    EXPECT_EQ(waitpid(game, &status, WNOHANG), 0) << "the game has not ended";

    kill(game, SIGKILL);
    EXPECT_EQ(waitpid(game, &status, 0), game);
}

// Whether `pid` still runs: gone, or a zombie waiting to be reaped, counts as ended.
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A launcher run from a terminal is ended by Ctrl+C (SIGINT to the terminal's foreground process
// group) or by closing the terminal (SIGHUP): the game runs in a session of its own, so neither
// reaches it. The launcher here is a helper in a process group of its own, as a shell makes it.
TEST_F(PosixProcessLauncherTest, TheGameOutlivesALauncherEndedFromItsTerminal) {
    ScopedEnvironment runTime("TAV_FAKEGAME_RUN_MS", "120000");
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        std::filesystem::remove(RecordPath());
        posix_spawnattr_t attributes;
        ASSERT_EQ(posix_spawnattr_init(&attributes), 0);
        ASSERT_EQ(posix_spawnattr_setpgroup(&attributes, 0), 0);
        ASSERT_EQ(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP), 0);
        const std::string helperPath = TAV_LAUNCH_AND_WAIT_PATH;
        const std::string gamePath = kFakeGame.string();
        char* argv[] = {const_cast<char*>(helperPath.c_str()), const_cast<char*>(gamePath.c_str()),
                        nullptr};
        pid_t launcher = 0;
        ASSERT_EQ(posix_spawn(&launcher, helperPath.c_str(), nullptr, &attributes, argv, environ),
                  0);
        posix_spawnattr_destroy(&attributes);

        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!std::filesystem::exists(RecordPath()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);  // a poll step, bounded by the deadline
        }
        const pid_t game = ReadRecord(RecordPath()).pid;
        ASSERT_GT(game, 0);
        EXPECT_EQ(getsid(game), game) << "the game leads a session of its own";

        ASSERT_EQ(kill(-launcher, signal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
        // A game in the launcher's group would be ending by now; give it the time to show it.
        for (int step = 0; step < 50 && Running(game); ++step) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(Running(game)) << "the game must keep running";
        kill(game, SIGKILL);  // its parent is gone; the system reaps it
    }
}

}  // namespace
}  // namespace Tav::Launcher

#include "selfupdate/restart_confirmation.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Testing/child_process.h"
#include "Testing/temp_dir.h"
#include "selfupdate/restart_command.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const fs::path kProbe = TAV_RESTART_PROBE;

// What one run of the probe recorded: its pid and its arguments.
struct ProbeRun {
    pid_t pid = 0;
    std::vector<std::string> arguments;
};

std::vector<ProbeRun> ReadRuns(const fs::path& record) {
    std::vector<ProbeRun> runs;
    if (!fs::exists(record)) return runs;
    std::istringstream lines(ReadFile(record));
    ProbeRun run;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("pid=")) {
            run = ProbeRun{static_cast<pid_t>(std::stol(line.substr(4))), {}};
        } else if (line == "--") {
            runs.push_back(run);
        } else {
            run.arguments.push_back(line);
        }
    }
    return runs;
}

bool ProcessIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class RestartConfirmationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TAV_PROBE_RECORD", record.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TAV_PROBE_RECORD");
        ::unsetenv("TAV_PROBE_MODE");
    }
    TempDir dir;
    const fs::path record = dir / "record.txt";
};

TEST_F(RestartConfirmationTest, TheNewLauncherGetsTheOwnOptionsAndAFreshNameAndConfirms) {
    ::setenv("TAV_PROBE_MODE", "confirm", 1);
    EXPECT_TRUE(RestartAndConfirm(kProbe, {"--install", "/games/with space", "--confirm-start", "Local\\old", "--play"},
                                  60000));
    const auto runs = ReadRuns(record);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].arguments.size(), 5u);
    EXPECT_THAT(std::vector(runs[0].arguments.begin(), runs[0].arguments.begin() + 4),
                ElementsAre("--install", "/games/with space", "--play", "--confirm-start"));
    EXPECT_THAT(runs[0].arguments[4], MatchesRegex("Local\\\\HalvoriaLauncherStarted-[0-9a-f]{32}"));
}

TEST_F(RestartConfirmationTest, ALauncherThatExitsIsNoticedAtOnceAndOneThatHangsIsEndedAfterTheTimeOut) {
    ::setenv("TAV_PROBE_MODE", "exit", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RestartAndConfirm(kProbe, {}, 120000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // not the time-out

    ::setenv("TAV_PROBE_MODE", "hang", 1);
    EXPECT_FALSE(RestartAndConfirm(kProbe, {}, 1000));
    const auto runs = ReadRuns(record);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(ProcessIsGone(runs[1].pid));  // killed and reaped
    EXPECT_FALSE(RestartAndConfirm(dir / "missing", {}, 1000));
}

TEST_F(RestartConfirmationTest, OnlyTheStartedProcessCanConfirm) {
    ::setenv("TAV_PROBE_MODE", "hang", 1);
    auto restart = std::async(std::launch::async, [] { return RestartAndConfirm(kProbe, {}, 4000); });
    // Another process that learnt the name (it is on the command line) signals it.
    for (int i = 0; i < 300 && ReadRuns(record).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto runs = ReadRuns(record);
    ASSERT_EQ(runs.size(), 1u);
    ConfirmStart(runs[0].arguments.back());
    EXPECT_FALSE(restart.get());
}

// In play mode the old launcher keeps the new one, waits for its end and takes its exit code; a
// SIGINT or SIGTERM sent to the old one meanwhile is passed on to the new one.
TEST_F(RestartConfirmationTest, AKeptLauncherIsWaitedForAndStopSignalsArePassedOnToIt) {
    ::setenv("TAV_PROBE_MODE", "confirm", 1);
    ::setenv("TAV_PROBE_EXIT_CODE", "4", 1);
    {
        ConfirmedLauncher kept;
        EXPECT_FALSE(kept.WaitForEnd());  // nothing kept yet
        ASSERT_TRUE(RestartAndConfirm(kProbe, {}, 60000, &kept));
        EXPECT_TRUE(kept.Kept());
        EXPECT_EQ(kept.WaitForEnd(), 4);
    }
    ::unsetenv("TAV_PROBE_EXIT_CODE");
    ::setenv("TAV_PROBE_LINGER_MS", "600000", 1);
    for (const int signal : {SIGTERM, SIGINT}) {
        struct sigaction before {};
        ASSERT_EQ(::sigaction(signal, nullptr, &before), 0);
        ConfirmedLauncher kept;
        ASSERT_TRUE(RestartAndConfirm(kProbe, {}, 60000, &kept));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::raise(signal), 0);  // passed on: this process goes on
        EXPECT_EQ(kept.WaitForEnd(), 1) << signal;  // the probe ended by the signal
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << signal;
        struct sigaction now {};
        ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, before.sa_handler) << signal;  // this process's own handling is back
    }
    ::unsetenv("TAV_PROBE_LINGER_MS");
}

// Other processes that learnt the name (it is on the command line, which every user can read)
// flood what they can reach while the new launcher is about to confirm: the abstract socket of
// that name, for one. The confirmation arrives all the same.
TEST_F(RestartConfirmationTest, FloodingProcessesDoNotLoseTheConfirmation) {
    ::setenv("TAV_PROBE_MODE", "confirm", 1);
    ::setenv("TAV_PROBE_CONFIRM_DELAY_MS", "500", 1);
    std::atomic<bool> done = false;
    auto restart = std::async(std::launch::async, [&] {
        const bool confirmed = RestartAndConfirm(kProbe, {}, 30000);
        done = true;
        return confirmed;
    });
    const auto flood = [&] {
        while (!done && ReadRuns(record).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto runs = ReadRuns(record);
        if (runs.empty()) return;
        const std::string name = runs[0].arguments.back();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        while (!done) {
            (void)::sendto(socket, "ready", 5, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                           length);
        }
        ::close(socket);
    };
    std::thread flooders[] = {std::thread(flood), std::thread(flood), std::thread(flood)};
    const bool confirmed = restart.get();
    for (std::thread& flooder : flooders) flooder.join();
    ::unsetenv("TAV_PROBE_CONFIRM_DELAY_MS");
    EXPECT_TRUE(confirmed);
}

// What a launcher started with "--confirm-start `name`" sends over the descriptor 3 it inherits:
// a socket of a socket pair, or with `socket` false a file. `variable`: TAV_CONFIRM_START_FD names
// the descriptor, as the old launcher's restart does.
std::string SentBy(const std::string& name, bool variable, bool socket, const fs::path& file) {
    int ends[2] = {-1, -1};
    if (socket) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    } else {
        ends[1] = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    std::vector<std::string> environment =
        Testing::EnvironmentWith({"TAV_CONFIRM_START_FD", "TAV_PROBE_MODE", "TAV_PROBE_RECORD"},
                                 {"TAV_PROBE_MODE=confirm"});
    if (variable) environment.push_back("TAV_CONFIRM_START_FD=3");
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = kProbe.string();
    std::string option = "--confirm-start";
    std::string value = name;
    char* argv[] = {program.data(), option.data(), value.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
    if (!socket) return ReadFile(file);
    char message[256];
    const ssize_t got = ::recv(ends[0], message, sizeof message, MSG_DONTWAIT);
    ::close(ends[0]);
    return got > 0 ? std::string(message, static_cast<size_t>(got)) : std::string();
}

TEST(ConfirmStart, SendsOnlyNamesWithThePrefixAndOnlyOverTheChannelItWasGiven) {
    const TempDir dir;
    const std::string valid = std::string(kConfirmStartPrefix) + "0123456789abcdef0123456789abcdef";
    const struct {
        std::string name;
        bool variable;
        bool socket;
        std::string sent;
    } cases[] = {
        {valid, true, true, valid},
        {std::string(kConfirmStartPrefix), true, true, std::string(kConfirmStartPrefix)},  // valid, if odd
        {"Local\\SomethingElse-0123456789abcdef0123456789abcdef", true, true, ""},
        {std::string(kConfirmStartPrefix.substr(0, 29)), true, true, ""},
        {std::string(kConfirmStartPrefix) + "\xff", true, true, ""},
        {"", true, true, ""},
        {valid, false, true, ""},   // no channel was handed over: descriptor 3 is not used
        {valid, true, false, ""},   // a file is never written
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SentBy(c.name, c.variable, c.socket, dir / "file"), c.sent)
            << c.name << (c.variable ? "" : ", no variable") << (c.socket ? "" : ", a file");
    }
}

// A launcher started by one of the earlier kind, which listens on an abstract socket named after
// the event instead of handing over a channel, confirms there, so that installed launchers can
// update to this one. Other names are not signalled there either.
TEST(ConfirmStart, WithoutAChannelALauncherOfTheEarlierKindIsSignalledOnItsSocket) {
    ASSERT_EQ(std::getenv("TAV_CONFIRM_START_FD"), nullptr);
    const std::string valid = std::string(kConfirmStartPrefix) + "fedcba9876543210fedcba9876543210";
    for (const std::string& name : {valid, std::string("Local\\SomethingElse-fedcba9876543210fedcba9876543210")}) {
        const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);
        ConfirmStart(name);
        char byte = 0;
        EXPECT_EQ(::recv(listener, &byte, 1, MSG_DONTWAIT) >= 0, name == valid) << name;
        ::close(listener);
    }
}

}  // namespace
}  // namespace Tav::Launcher

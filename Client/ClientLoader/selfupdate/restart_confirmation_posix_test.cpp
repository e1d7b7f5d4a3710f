#include "selfupdate/restart_confirmation.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// A bound abstract socket standing in for somebody's event.
class Listener {
public:
    explicit Listener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
    }
    ~Listener() { ::close(fd_); }
    bool Bound() const { return bound_; }
    bool Received() const {
        char byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0;
    }

private:
    int fd_;
    bool bound_ = false;
};

TEST(ConfirmStart, SignalsOnlyNamesWithThePrefix) {
    const std::string valid = std::string(kConfirmStartPrefix) + "0123456789abcdef0123456789abcdef";
    const std::string names[] = {valid, "Local\\SomethingElse-0123456789abcdef0123456789abcdef",
                                 std::string(kConfirmStartPrefix.substr(0, 29)), std::string(kConfirmStartPrefix) + "\xff"};
    for (const std::string& name : names) {
        Listener listener(name);
        ASSERT_TRUE(listener.Bound());
        ConfirmStart(name);
        EXPECT_EQ(listener.Received(), name == valid) << name;
    }
    ConfirmStart("");  // nothing to do
    // The prefix alone is a valid, if odd, name.
    Listener bare{std::string(kConfirmStartPrefix)};
    ConfirmStart(kConfirmStartPrefix);
    EXPECT_TRUE(bare.Received());
}

}  // namespace
}  // namespace Tav::Launcher

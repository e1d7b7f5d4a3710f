// End to end with real executables: a launcher (the test probe, stamped and signed like a real
// release) checks a folder of launcher releases, replaces itself, restarts into the new file and
// waits for it to confirm; or rolls back. Signatures, stamps and the restart are the real ones.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Testing/temp_dir.h"
#include "Testing/test_certificates.h"
#include "publisher/launcher_release_publisher.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/file_version.h"
#include "selfupdate/signature_block.h"
#include "selfupdate/version_section.h"

extern char** environ;

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::TestCertificate;
using Testing::WriteFile;
using ::testing::HasSubstr;

const fs::path kProbe = TAV_RESTART_PROBE;

struct Outcome {
    int exitCode = -1;
    std::string error;  // its standard error
};

class SelfUpdateTest : public ::testing::Test {
protected:
    static const Testing::TestCertificates& Certs() { return Testing::SharedTestCertificates(); }

    void SetUp() override {
        // A launcher that restarted into a new one ends before the new one does; as the
        // subreaper, this process inherits the new one and can wait for it (Wait).
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        MakeLauncher(own, {1, 0, 0, 1}, Certs().signer);
    }

    // A copy of the probe at `path`, stamped `version` and signed by `who`. Made beside `path` and
    // renamed into place, as the swap does: the file at `path` may still be running.
    static void MakeLauncher(const fs::path& path, const BuildVersion& version, const TestCertificate& who) {
        fs::create_directories(path.parent_path());
        const fs::path made = path.parent_path() / (path.filename().string() + ".making");
        fs::copy_file(kProbe, made, fs::copy_options::overwrite_existing);
        StampFileVersion(made, version);
        SignFile(made, who.certificate, who.key, std::nullopt);
        fs::rename(made, path);
    }

    // Publishes a launcher stamped `version` and signed by `who` into the releases folder.
    ReleaseInfo Publish(const BuildVersion& version, const TestCertificate& who) {
        const fs::path built = dir / "build" / "LauncherApp";
        MakeLauncher(built, version, who);
        return PublishLauncherRelease(built, releases).release;
    }

    // The environment of a launcher run: `newMode` is what the new launcher does.
    std::vector<std::string> Environment(const std::string& newMode, int timeoutMs) const {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
        env.push_back("TAV_PROBE_MODE=update");
        env.push_back("TAV_PROBE_NEW_MODE=" + newMode);
        env.push_back("TAV_PROBE_RELEASES=" + releases.string());
        env.push_back("TAV_PROBE_TIMEOUT_MS=" + std::to_string(timeoutMs));
        env.push_back("TAV_PROBE_RECORD=" + record.string());
        return env;
    }

    pid_t StartLauncher(const std::string& newMode, int timeoutMs = 20000) {
        std::vector<std::string> env = Environment(newMode, timeoutMs);
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = own.string();
        std::string install = "--install";
        std::string folder = "/games/Halvoria folder";
        char* argv[] = {program.data(), install.data(), folder.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Waits for the launcher `pid`, then for every process it left running (the launcher it
    // restarted into), so that the next step never meets a launcher of this run still at work.
    Outcome Wait(pid_t pid) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        for (int other = 0; ::waitpid(-1, &other, 0) > 0 || errno == EINTR;) {
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fs::exists(errors) ? ReadFile(errors) : ""};
    }

    Outcome RunLauncher(const std::string& newMode, int timeoutMs = 20000) { return Wait(StartLauncher(newMode, timeoutMs)); }

    // The own path holds a whole, genuine launcher that runs.
    void ExpectRunnableLauncher(const char* when) {
        const auto version = ReadFileVersion(own);
        EXPECT_TRUE(version == BuildVersion({1, 0, 0, 1}) || version == BuildVersion({1, 0, 0, 2})) << when;
        EXPECT_EQ(SignerOf(own), Testing::kTestSignerText) << when;
        EXPECT_EQ(std::system(("TAV_PROBE_MODE=exit TAV_PROBE_RECORD= '" + own.string() + "'").c_str()) >> 8, 3) << when;
    }

    // The arguments each started process recorded.
    std::vector<std::vector<std::string>> Runs() const {
        std::vector<std::vector<std::string>> runs;
        std::istringstream lines(fs::exists(record) ? ReadFile(record) : "");
        std::vector<std::string> run;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("pid=")) run.clear();
            else if (line == "--") runs.push_back(run);
            else run.push_back(line);
        }
        return runs;
    }

    TempDir dir;
    const fs::path own = dir / "Halvoria Launcher" / "LauncherApp";
    const fs::path releases = dir / "releases";
    const fs::path record = dir / "record.txt";
    const fs::path errors = dir / "stderr.txt";
};

TEST_F(SelfUpdateTest, ALauncherFindsANewerReleaseRestartsIntoItAndEnds) {
    Publish({1, 0, 0, 2}, Certs().signer);
    const Outcome outcome = RunLauncher("confirm");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
    EXPECT_EQ(ReadFileVersion(own), (BuildVersion{1, 0, 0, 2}));
    EXPECT_EQ(SignerOf(own), Testing::kTestSignerText);
    EXPECT_EQ(ReadFileVersion(own.parent_path() / "LauncherApp.old"), (BuildVersion{1, 0, 0, 1}));

    const auto runs = Runs();
    ASSERT_EQ(runs.size(), 2u);  // the old launcher, then the new one with the same options
    ASSERT_EQ(runs[1].size(), 4u);
    EXPECT_EQ(runs[1][0], "--install");
    EXPECT_EQ(runs[1][1], "/games/Halvoria folder");
    EXPECT_EQ(runs[1][2], "--confirm-start");

    // The new launcher finds nothing newer and clears the old one away.
    EXPECT_EQ(RunLauncher("confirm").exitCode, 5);
    EXPECT_FALSE(fs::exists(own.parent_path() / "LauncherApp.old"));
}

// Its certificate lapsed after it was installed; its releases are signed by the renewed one, with
// the same subject. It still updates, and the new launcher carries on.
TEST_F(SelfUpdateTest, ALauncherWhoseCertificateExpiredUpdatesToAReleaseOfTheRenewedOne) {
    MakeLauncher(own, {1, 0, 0, 1}, Certs().expired);
    ASSERT_EQ(SignerOf(own), std::nullopt);
    Publish({1, 0, 0, 2}, Certs().signer);
    const Outcome outcome = RunLauncher("confirm");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
    EXPECT_EQ(ReadFileVersion(own), (BuildVersion{1, 0, 0, 2}));
    EXPECT_EQ(SignerOf(own), Testing::kTestSignerText);
    // A release signed with the lapsed certificate is still refused.
    MakeLauncher(own, {1, 0, 0, 1}, Certs().expired);
    Publish({1, 0, 0, 3}, Certs().expired);
    const Outcome refused = RunLauncher("confirm");
    EXPECT_EQ(refused.exitCode, 5);
    EXPECT_EQ(refused.error, "The launcher 1.0.0.3 is not signed by " + std::string(Testing::kTestSignerText) +
                                 "; it is not installed.\n");
    EXPECT_EQ(ReadFileVersion(own), (BuildVersion{1, 0, 0, 1}));
}

TEST_F(SelfUpdateTest, ANewLauncherThatExitsOrNeverConfirmsIsRolledBackAndSkipped) {
    Publish({1, 0, 0, 2}, Certs().signer);
    for (const char* mode : {"exit", "hang"}) {
        fs::remove(own.parent_path() / ".update" / "rejected.txt");
        const Outcome outcome = RunLauncher(mode, 1500);
        EXPECT_EQ(outcome.exitCode, 4) << mode;
        EXPECT_EQ(outcome.error, "The launcher 1.0.0.2 did not start; staying on 1.0.0.1.\n") << mode;
        EXPECT_EQ(ReadFileVersion(own), (BuildVersion{1, 0, 0, 1})) << mode;
        EXPECT_EQ(ReadFile(own.parent_path() / ".update" / "rejected.txt"), "1.0.0.2") << mode;
        EXPECT_EQ(ReadFileVersion(own.parent_path() / "LauncherApp.rejected"), (BuildVersion{1, 0, 0, 2})) << mode;
        ExpectRunnableLauncher(mode);
    }
    // The next check skips the rejected release without downloading it.
    const Outcome again = RunLauncher("confirm");
    EXPECT_EQ(again.exitCode, 5);
    EXPECT_EQ(again.error, "no update\n");
    EXPECT_FALSE(fs::exists(own.parent_path() / ".update" / "LauncherApp.new"));
}

TEST_F(SelfUpdateTest, RefusedReleasesGiveTheirMessageAndLeaveNothingStaged) {
    const fs::path staged = own.parent_path() / ".update" / "LauncherApp.new";
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"another signer", [&] { Publish({1, 0, 0, 2}, Certs().otherOrganisation); },
         "The launcher 1.0.0.2 is not signed by CN=Halvoria Test Signer, O=Tarnvik Test, C=SE; it is not installed."},
        {"changed download",
         [&] {
             const ReleaseInfo release = Publish({1, 0, 0, 2}, Certs().signer);
             std::string bytes = ReadFile(releases / release.file);
             bytes[bytes.size() / 2] ^= 1;
             WriteFile(releases / release.file, bytes);
         },
         "The launcher 1.0.0.2 download does not match its release."},
        {"wrong stamp",
         [&] {
             const ReleaseInfo release = Publish({1, 0, 0, 3}, Certs().signer);
             std::string text = ReadFile(releases / "launcher.txt");
             text.replace(text.find("version=1.0.0.3"), 15, "version=1.0.0.2");
             WriteFile(releases / "launcher.txt", text);
         },
         "The launcher published as 1.0.0.2 is stamped 1.0.0.3; it is not installed."},
        {"damaged release file",
         [&] {
             Publish({1, 0, 0, 2}, Certs().signer);
             WriteFile(releases / "launcher.txt", ReadFile(releases / "launcher.txt") + "extra=1\n");
         },
         "The published launcher release is damaged."},
    };
    for (const auto& c : cases) {
        fs::remove_all(releases);
        c.arrange();
        const Outcome outcome = RunLauncher("confirm");
        EXPECT_EQ(outcome.exitCode, 5) << c.what;
        EXPECT_EQ(outcome.error, c.message + "\n") << c.what;
        EXPECT_FALSE(fs::exists(staged)) << c.what;
        EXPECT_EQ(ReadFileVersion(own), (BuildVersion{1, 0, 0, 1})) << c.what;
    }
}

// Killed at any moment of its update, the launcher leaves a whole, genuine, runnable launcher at
// its path, and the next run finishes the update.
TEST_F(SelfUpdateTest, KilledAnywhereInTheUpdateTheLauncherIsNeverMissingOrUnrunnable) {
    Publish({1, 0, 0, 2}, Certs().signer);
    const fs::path pristine = dir / "pristine";
    fs::copy_file(own, pristine);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunLauncher("confirm").exitCode, 0);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    constexpr int kKills = 10;
    for (int i = 0; i < kKills; ++i) {
        fs::remove_all(own.parent_path());
        fs::create_directories(own.parent_path());
        fs::copy_file(pristine, own);  // a new file: the removed one may still run
        const pid_t pid = StartLauncher("confirm");
        std::this_thread::sleep_for(full * i / kKills);
        ::kill(pid, SIGKILL);
        Wait(pid);
        const std::string when = "killed after " + std::to_string((full * i / kKills).count()) + " us";
        ExpectRunnableLauncher(when.c_str());

        const Outcome next = RunLauncher("confirm");
        EXPECT_TRUE(next.exitCode == 0 || next.exitCode == 5) << when << ": " << next.error;
        EXPECT_EQ(ReadFileVersion(own), (BuildVersion{1, 0, 0, 2})) << when;
    }
}

}  // namespace
}  // namespace Tav::Launcher

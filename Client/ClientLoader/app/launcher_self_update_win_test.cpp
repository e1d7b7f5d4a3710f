// LauncherApp.exe updating itself under Wine: the built launcher signed by the test signer (made
// by scripts/authenticode-test-files before the Wine run, in the folder TAV_AUTHENTICODE_FILES
// names) finds a newer launcher in its releases folder, restarts into it and plays. The game is
// tav-fakegame.exe published with tav-publish.exe and already up to date after the first run's
// install, the router a router file.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Testing/temp_dir.h"
#include "Testing/windows_child.h"
#include "core/build_version.h"
#include "core/launcher_log.h"
#include "core/text.h"
#include "formats/file_hash.h"
#include "selfupdate/file_version.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::WriteFile;
using testing::HasSubstr;

// Utf8ToWide gives UTF-16 code units; on Windows wchar_t is 16 bits, so each unit is copied into
// the wstring unchanged.
std::wstring Wide(std::string_view utf8) {
    const std::u16string wide = Utf8ToWide(utf8);
    return std::wstring(wide.begin(), wide.end());
}

// Counts matches that do not overlap, because each search resumes after the whole match: "aaa"
// holds "aa" once. The tests use it to check that a log line was written exactly once or twice.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// What one launcher run leaves behind: the exit code from Wait, the text it printed, and its log.
// The log is empty when no log file exists.
struct Outcome {
    std::optional<unsigned long> exitCode;
    std::string output;
    std::string log;
};

class LauncherSelfUpdateWinTest : public testing::Test {
protected:
    void SetUp() override {
        const char* files = std::getenv("TAV_AUTHENTICODE_FILES");
        if (files == nullptr || *files == '\0') {
            GTEST_SKIP() << "TAV_AUTHENTICODE_FILES is not set (scripts/test-windows makes the signed launchers)";
        }
        signedFiles_ = PathFromUtf8(files);
        if (!fs::exists(signedFiles_ / "launcher-1.0.0.1.exe") || !fs::exists(signedFiles_ / "launcher-1.0.0.2.exe")) {
            GTEST_SKIP() << "no signed launchers 1.0.0.1 and 1.0.0.2 in " << files
                         << " (LauncherApp.exe is built with another version, or was not built before the stage)";
        }
        fs::create_directories(dir_ / "bin");
        fs::create_directories(releases());
        fs::copy_file(signedFiles_ / "launcher-1.0.0.1.exe", app_);
        std::random_device random;
        // Each run gets its own random site name so that runs never share a launcher data folder
        // or a log; TearDown removes that folder.
        site_ = "winself" + std::to_string(random() % 100000000);
        WriteFile(dir_ / "bin" / "site.txt", site_ + "\r\n");
        // Clears anything left under this site name, so the log holds only this test's lines and
        // the CountOf checks stay exact.
        fs::remove_all(LauncherDataFolder(site_));
        // The game, published and required as 1.0.0.1.
        const fs::path source = dir_ / "source";
        fs::create_directories(source);
        fs::copy_file(TAV_FAKEGAME_PATH, source / "Halvoria.exe");
        const Testing::ChildOutcome published = Testing::RunWindowsChild(
            TAV_PUBLISH_TOOL, {source.native(), (dir_ / "publish").native(), L"1.0.0.1"}, dir_ / "publish.out");
        ASSERT_EQ(published.exitCode, 0u) << published.output;
        WriteFile(dir_ / "router.txt", "required=1.0.0.1\nmaintenance=false\n");
    }
    void TearDown() override {
        std::error_code ignored;
        // SetUp may skip before site_ is set, so an empty name means there is nothing to remove.
        // Removal errors are ignored.
        if (!site_.empty()) fs::remove_all(LauncherDataFolder(site_), ignored);
    }

    // Publishes the signed file `signedFile` as the launcher release `version`.
    void PublishLauncher(const std::string& signedFile, const std::string& version) {
        // Copies the signed file into releases as LauncherApp-<version>.exe, for example
        // LauncherApp-1.0.0.2.exe. It then writes launcher.txt naming that file with its size and
        // SHA-256. Overwriting lets a later publish in the same test replace the earlier release.
        const std::string name = "LauncherApp-" + version + ".exe";
        fs::copy_file(signedFiles_ / signedFile, releases() / name, fs::copy_options::overwrite_existing);
        WriteFile(releases() / "launcher.txt",
                  "tav-launcher-release 1\nversion=" + version + "\nfile=" + name + "\nsize=" +
                      std::to_string(fs::file_size(releases() / name)) + "\nsha256=" + HashFile(releases() / name) +
                      "\n");
    }

    // Every call passes the same options, so a relaunched launcher sees the same install, publish,
    // router and releases paths. TAV_FAKEGAME_RECORD is always appended, so the fake game leaves
    // the file that GamePlayed checks.
    Outcome Run(std::vector<std::pair<std::wstring, std::wstring>> environment = {}) {
        const std::vector<std::string> arguments = {
            "--install", (dir_ / "game").string(), "--publish", (dir_ / "publish").string(),
            "--login-url", "https://login.localhost/", "--router-file", (dir_ / "router.txt").string(),
            "--launcher-releases", releases().string(), "--play"};
        std::vector<std::wstring> wide;
        for (const std::string& argument : arguments) wide.push_back(Wide(argument));
        environment.emplace_back(L"TAV_FAKEGAME_RECORD", (dir_ / "game-record.txt").native());
        Outcome outcome;
        {
            // The inner block ends the child object's life before launcher.out is read.
            Testing::WindowsChild child(app_, wide, dir_ / "launcher.out", environment);
            outcome.exitCode = child.Wait(std::chrono::minutes(3));
        }
        outcome.output = ReadFile(dir_ / "launcher.out");
        // Both the first launcher and any launcher it restarts into use this site's log file, so
        // one read holds the lines of both.
        const fs::path log = LauncherLogFile(site_);
        outcome.log = fs::exists(log) ? ReadFile(log) : std::string();
        return outcome;
    }

    bool GamePlayed() const { return fs::exists(dir_ / "game-record.txt"); }
    fs::path releases() const { return dir_ / "releases"; }

    Testing::TempDir dir_;
    // Initialised from dir_, which is declared first, so the member order must stay as it is.
    const fs::path app_ = dir_ / "bin" / "LauncherApp.exe";
    fs::path signedFiles_;
    std::string site_;
};

TEST_F(LauncherSelfUpdateWinTest, RestartsIntoANewerReleaseOfTheSameSignerWhichConfirmsAndPlays) {
    ASSERT_EQ(ReadFileVersion(app_), (BuildVersion{1, 0, 0, 1}));
    PublishLauncher("launcher-1.0.0.2.exe", "1.0.0.2");
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.exitCode, 0u) << outcome.output << outcome.log;
    EXPECT_EQ(ReadFileVersion(app_), (BuildVersion{1, 0, 0, 2}));
    EXPECT_EQ(ReadFile(app_), ReadFile(signedFiles_ / "launcher-1.0.0.2.exe"));
    for (const char* line : {"Launcher update found: 1.0.0.2 is downloaded and verified",
                             "Launcher update: restarting into 1.0.0.2",
                             "Launcher update: the new launcher confirmed its start; this launcher closes"}) {
        EXPECT_EQ(CountOf(outcome.log, line), 1u) << line << "\n" << outcome.log;
    }
    // The new launcher, with the same options, found nothing newer and played.
    EXPECT_EQ(CountOf(outcome.log, "Launcher started for site"), 2u) << outcome.log;
    EXPECT_EQ(CountOf(outcome.log, "Play mode ends with exit code 0"), 1u) << outcome.log;
    EXPECT_TRUE(GamePlayed());
}

// Another signer and a changed byte are refused before anything is swapped; a release that ends
// without confirming its start is rolled back and recorded. Each time the old launcher plays.
TEST_F(LauncherSelfUpdateWinTest, ReleasesOfAnotherSignerOrChangedOrNeverConfirmingAreRefusedOrRolledBack) {
    // The message expected when a release fails the signer check. The changed-byte file is
    // expected to give the same message.
    const std::string refused = "Launcher update check failed: The launcher 1.0.0.2 is not signed by CN=Halvoria "
                                "Test Signer, O=Tarnvik Test, C=SE; it is not installed.";
    const std::string running = ReadFile(app_);
    for (const char* file : {"launcher-1.0.0.2-other-org.exe", "launcher-1.0.0.2-changed-byte.exe"}) {
        PublishLauncher(file, "1.0.0.2");
        const Outcome outcome = Run();
        EXPECT_EQ(outcome.exitCode, 0u) << file << "\n" << outcome.output;
        EXPECT_THAT(outcome.log, HasSubstr(" " + refused + "\r\n")) << file;
        EXPECT_EQ(ReadFile(app_), running) << file;
        // No staged copy may remain after a refusal.
        EXPECT_FALSE(fs::exists(dir_ / "bin" / ".update" / "LauncherApp.exe.new")) << file;
        EXPECT_TRUE(GamePlayed()) << file;
        // Removes the record so that the next pass's GamePlayed reflects only that pass.
        fs::remove(dir_ / "game-record.txt");
    }

    // The probe signed by the same signer, version 1.0.0.70000, told to exit without confirming.
    PublishLauncher("leaf.exe", "1.0.0.70000");
    // TAV_PROBE_MODE=exit is set in the launcher's environment, which the test relies on reaching
    // the restarted probe. The probe then exits without confirming.
    const Outcome outcome = Run({{L"TAV_PROBE_MODE", L"exit"}});
    EXPECT_EQ(outcome.exitCode, 0u) << outcome.output << outcome.log;
    EXPECT_THAT(outcome.log, HasSubstr("The launcher 1.0.0.70000 did not start; staying on 1.0.0.1.\r\n"));
    EXPECT_EQ(ReadFile(app_), running);
    // The rolled-back release is kept beside the launcher as LauncherApp.exe.rejected, and its
    // version is written to .update/rejected.txt.
    EXPECT_EQ(ReadFile(dir_ / "bin" / "LauncherApp.exe.rejected"), ReadFile(signedFiles_ / "leaf.exe"));
    EXPECT_EQ(ReadFile(dir_ / "bin" / ".update" / "rejected.txt"), "1.0.0.70000");
    EXPECT_TRUE(GamePlayed());
}

}  // namespace
}  // namespace Tav::Launcher

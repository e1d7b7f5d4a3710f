#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "Testing/pumped_loop.h"
#include "Testing/temp_dir.h"
#include "formats/file_hash.h"
#include "published/folder_published_files.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/exe_self_updater.h"
#include "selfupdate/file_version.h"
#include "selfupdate/restart_confirmation.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Tav::Testing::ReadFile;
using Tav::Testing::WriteFile;

// Turns the last recorded event into a short text for comparison; any variant other than these
// four self-update outcomes becomes "another event", so a mismatch still fails with a readable
// value.
std::string Describe(const LauncherEvent& event) {
    if (const auto* ready = std::get_if<Events::SelfUpdateReady>(&event)) return "ready " + ready->version;
    if (std::holds_alternative<Events::SelfUpdateNotNeeded>(event)) return "not needed";
    if (const auto* failed = std::get_if<Events::SelfUpdateCheckFailed>(&event)) return "check failed: " + failed->message;
    if (const auto* failed = std::get_if<Events::SelfUpdateFailed>(&event)) return "failed: " + failed->message;
    return "another event";
}

// The updater on the Windows layers themselves: Authenticode signatures judged by WinVerifyTrust,
// the version resource, the swap by renames and the restart through the named event. The files
// are the signed copies of tav-restart-probe.exe (version 1.0.0.70000) that
// scripts/authenticode-test-files makes; the running launcher is one of them, said to be 1.0.0.1.
class WindowsSelfUpdateTest : public ::testing::Test {
protected:
    // Skips the whole suite when the variable naming the signed files is unset or empty; otherwise
    // installs leaf.exe as the running launcher and points TAV_PROBE_RECORD at record.txt, which
    // child processes inherit through the environment.
    void SetUp() override {
        const wchar_t* folder = ::_wgetenv(L"TAV_AUTHENTICODE_FILES");
        if (folder == nullptr || *folder == L'\0') {
            GTEST_SKIP() << "TAV_AUTHENTICODE_FILES is not set (scripts/test-windows makes the signed files)";
        }
        files = folder;
        fs::create_directories(dir / "releases");
        fs::create_directories(own.parent_path());
        fs::copy_file(files / "leaf.exe", own);
        ASSERT_EQ(::_wputenv_s(L"TAV_PROBE_RECORD", record.wstring().c_str()), 0);
    }
    // The launcher restarted into is not waited for by the updater once it confirmed: wait for
    // every probe this test started, so none still runs from the folder the test removes.
    void TearDown() override {
        (void)::_wputenv_s(L"TAV_PROBE_MODE", L"");
        (void)::_wputenv_s(L"TAV_PROBE_RECORD", L"");
        // A test that started no probe leaves no record, so there is nothing to wait for.
        if (!fs::exists(record)) return;
        std::istringstream lines(ReadFile(record));
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("pid=")) continue;
            // Each "pid=" line holds a decimal process id; SYNCHRONIZE is the only right the wait
            // needs, and each process gets up to 30 seconds.
            const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(line.substr(4))));
            if (process == nullptr) continue;  // already gone
            EXPECT_EQ(::WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
            ::CloseHandle(process);
        }
    }

    // Copies `signedFile` under the fixed release name and writes launcher.txt beside it,
    // describing it as 1.0.0.70000 with its actual byte size and hash; overwriting lets one test
    // publish several files in turn.
    void Publish(const std::string& signedFile) {
        const std::string name = "LauncherApp-1.0.0.70000.exe";
        fs::copy_file(files / signedFile, dir / "releases" / name, fs::copy_options::overwrite_existing);
        const fs::path published = dir / "releases" / name;
        WriteFile(dir / "releases" / "launcher.txt",
                  "tav-launcher-release 1\nversion=1.0.0.70000\nfile=" + name + "\nsize=" +
                      std::to_string(fs::file_size(published)) + "\nsha256=" + HashFile(published) + "\n");
    }

    std::unique_ptr<ExeSelfUpdater> MakeUpdater(int64_t restartTimeoutMs) {
        return std::make_unique<ExeSelfUpdater>(
            loop, own, std::make_shared<FolderPublishedFiles>(dir / "releases"), BuildVersion{1, 0, 0, 1}, SignerOfHeld,
            RunningSignerOf, ReadHeldFileVersion,
            [restartTimeoutMs](const fs::path& path) { return RestartAndConfirm(path, {"--play"}, restartTimeoutMs); },
            [this] {
                closed = true;
                pump.Notify();
            });
    }

    // Gives "closed" when the updater asked to close, otherwise the last event described, or
    // "nothing" when the pump gave up with neither.
    std::string Run(ExeSelfUpdater& updater, bool apply) {
        recorder.events.clear();
        apply ? updater.Apply(recorder) : updater.Check(recorder);
        EXPECT_TRUE(pump.PumpUntil([&] { return !recorder.events.empty() || closed; }));
        return closed ? "closed" : recorder.events.empty() ? "nothing" : Describe(recorder.events.back());
    }

    fs::path files;
    Tav::Testing::TempDir dir;
    // The running launcher; a swap leaves its former file beside it as LauncherApp.exe.old, a
    // rolled-back release as LauncherApp.exe.rejected.
    const fs::path own = dir / "app" / "LauncherApp.exe";
    // Where a checked release is staged; the tests expect it gone after a completed swap and after
    // a refusal.
    const fs::path staged = dir / "app" / ".update" / "LauncherApp.exe.new";
    const fs::path record = dir / "record.txt";
    EventLoop loop;
    Tav::Testing::PumpedLoop pump{loop};
    Tav::Testing::EventRecorder recorder;
    std::atomic<bool> closed = false;
};

// Check offers the newer release; Apply swaps it in and ends in a close once the restarted
// launcher confirms, keeping the former launcher as .old.
TEST_F(WindowsSelfUpdateTest, AReleaseOfTheSameSignerIsSwappedInAndConfirmsItsStart) {
    Publish("leaf-again.exe");
    auto updater = MakeUpdater(20000);
    ASSERT_EQ(Run(*updater, false), "ready 1.0.0.70000");
    EXPECT_EQ(Run(*updater, true), "closed");
    EXPECT_EQ(ReadFile(own), ReadFile(files / "leaf-again.exe"));
    EXPECT_EQ(ReadFile(dir / "app" / "LauncherApp.exe.old"), ReadFile(files / "leaf.exe"));
    EXPECT_FALSE(fs::exists(staged));
}

// Files from another signer, with a changed byte, or unsigned are all refused at Check: nothing is
// staged and the running launcher stays byte for byte the same.
TEST_F(WindowsSelfUpdateTest, AnotherSignerABrokenSignatureOrNoneIsNeverInstalled) {
    const std::string refused =
        "check failed: The launcher 1.0.0.70000 is not signed by CN=Halvoria Test Signer, O=Tarnvik Test, C=SE; it "
        "is not installed.";
    for (const char* file : {"other-org.exe", "changed-byte.exe", "unsigned.exe"}) {
        Publish(file);
        auto updater = MakeUpdater(20000);
        EXPECT_EQ(Run(*updater, false), refused) << file;
        EXPECT_FALSE(fs::exists(staged)) << file;
        EXPECT_EQ(ReadFile(own), ReadFile(files / "leaf.exe")) << file;
    }
}

// With TAV_PROBE_MODE set to hang the restarted probe never confirms within 1500 ms. The former
// launcher is put back, and the release is kept as .rejected with its version in rejected.txt. A
// later Check then no longer offers that version.
TEST_F(WindowsSelfUpdateTest, ALauncherThatNeverConfirmsIsRolledBack) {
    Publish("leaf-again.exe");
    ASSERT_EQ(::_wputenv_s(L"TAV_PROBE_MODE", L"hang"), 0);
    auto updater = MakeUpdater(1500);
    ASSERT_EQ(Run(*updater, false), "ready 1.0.0.70000");
    EXPECT_EQ(Run(*updater, true), "failed: The launcher 1.0.0.70000 did not start; staying on 1.0.0.1.");
    EXPECT_EQ(ReadFile(own), ReadFile(files / "leaf.exe"));
    EXPECT_EQ(ReadFile(dir / "app" / "LauncherApp.exe.rejected"), ReadFile(files / "leaf-again.exe"));
    EXPECT_EQ(ReadFile(dir / "app" / ".update" / "rejected.txt"), "1.0.0.70000");
    EXPECT_EQ(Run(*updater, false), "not needed");
}

}  // namespace
}  // namespace Tav::Launcher

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "Testing/temp_dir.h"
#include "selfupdate/held_file.h"
#include "selfupdate/launcher_swap.h"
#include "selfupdate/restart_command.h"
#include "selfupdate/testing/probe_path_win.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Tav::Testing::ReadFile;
using Tav::Testing::WriteFile;

fs::path WithSuffix(fs::path path, const std::string& suffix) { return path += suffix; }

// A running copy of the probe, ended with the test.
class RunningProbe {
public:
    explicit RunningProbe(const fs::path& executable) {
        (void)::_wputenv_s(L"TAV_PROBE_MODE", L"hang");
        std::wstring commandLine = L"\"" + executable.wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        ok_ = ::CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &started);
        (void)::_wputenv_s(L"TAV_PROBE_MODE", L"");
        if (ok_) {
            ::CloseHandle(started.hThread);
            process_ = started.hProcess;
        }
    }
    ~RunningProbe() {
        if (!ok_) return;
        ::TerminateProcess(process_, 1);
        ::WaitForSingleObject(process_, 10000);
        ::CloseHandle(process_);
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    HANDLE process_ = nullptr;
};

// The swap of a launcher that is running: its file is renamed aside while it runs, the new file
// takes the name, and the roll-back moves the failed one to ".rejected" and puts the old one back.
TEST(LauncherSwap, ARunningLauncherIsSwappedAndPutBack) {
    const Tav::Testing::TempDir dir;
    const fs::path own = dir / "LauncherApp.exe";
    const fs::path staged = dir / ".update" / "LauncherApp.exe.new";
    fs::copy_file(Tav::Testing::BesideTestProgram(L"tav-restart-probe.exe"), own);
    WriteFile(staged, "new launcher");
    const std::string previous = ReadFile(own);
    const RunningProbe running(own);
    ASSERT_TRUE(running.ok());

    const fs::path aside = UniqueAsideName(WithSuffix(own, ".old"));
    EXPECT_EQ(aside, WithSuffix(own, ".old"));
    ASSERT_EQ(MoveAside(own, aside), 0);
    {
        HeldFile held(staged);
        ASSERT_EQ(PutInPlace(held, own, aside), 0);
    }
    EXPECT_EQ(ReadFile(own), "new launcher");
    EXPECT_EQ(ReadFile(aside), previous);
    EXPECT_FALSE(fs::exists(staged));

    ASSERT_EQ(PutBack(aside, own), 0);
    EXPECT_EQ(ReadFile(own), previous);
    EXPECT_EQ(ReadFile(WithSuffix(own, ".rejected")), "new launcher");
    EXPECT_FALSE(fs::exists(aside));
}

TEST(LauncherSwap, PutBackFillsAnEmptyOwnPathAndTakesTheNextFreeRejectedName) {
    const Tav::Testing::TempDir dir;
    const fs::path own = dir / "LauncherApp.exe";
    WriteFile(own, "previous");
    const fs::path aside = WithSuffix(own, ".old");
    ASSERT_EQ(MoveAside(own, aside), 0);
    EXPECT_FALSE(fs::exists(own));
    // The new file never took the name: the previous one just goes back.
    ASSERT_EQ(PutBack(aside, own), 0);
    EXPECT_EQ(ReadFile(own), "previous");

    // A folder at ".rejected" stays; the failed launcher takes ".rejected-1".
    fs::create_directories(WithSuffix(own, ".rejected"));
    ASSERT_EQ(MoveAside(own, aside), 0);
    WriteFile(own, "failed");
    ASSERT_EQ(PutBack(aside, own), 0);
    EXPECT_EQ(ReadFile(own), "previous");
    EXPECT_EQ(ReadFile(WithSuffix(own, ".rejected-1")), "failed");
}

TEST(LauncherSwap, UniqueAsideNameClearsOldFilesAndSkipsWhatCannotGo) {
    const Tav::Testing::TempDir dir;
    const fs::path base = dir / "LauncherApp.exe.old";
    EXPECT_EQ(UniqueAsideName(base), base);  // free
    WriteFile(base, "an earlier launcher");
    EXPECT_EQ(UniqueAsideName(base), base);  // deleted
    EXPECT_FALSE(fs::exists(base));
    fs::create_directories(base);
    WriteFile(WithSuffix(base, "-1"), "another");
    EXPECT_EQ(UniqueAsideName(base), WithSuffix(base, "-1"));  // a folder stays; the file went
}

// A virus scanner holds a new executable open for a moment without sharing its deletion: the
// swap's renames wait for it instead of giving the release up at the first refusal.
TEST(LauncherSwap, RenamesWaitOutAFileHeldOpenForAMoment) {
    const Tav::Testing::TempDir dir;
    WriteFile(dir / "LauncherApp.exe", "running");
    WriteFile(dir / "new.exe", "new");
    for (const fs::path& held : {dir / "LauncherApp.exe", dir / "new.exe"}) {
        SCOPED_TRACE(held.string());
        const HANDLE scanner = ::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
        std::jthread release([scanner] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            ::CloseHandle(scanner);
        });
        if (held.filename() == "LauncherApp.exe") {
            ASSERT_EQ(MoveAside(dir / "LauncherApp.exe", dir / "LauncherApp.exe.old"), 0);
        } else {
            // Opening the new launcher to hold it waits for the scanner too.
            HeldFile staged(dir / "new.exe");
            ASSERT_EQ(PutInPlace(staged, dir / "LauncherApp.exe", dir / "LauncherApp.exe.old"), 0);
        }
    }
    EXPECT_EQ(ReadFile(dir / "LauncherApp.exe"), "new");
    EXPECT_EQ(ReadFile(dir / "LauncherApp.exe.old"), "running");
}

// Leftover names are compared as Windows compares file names: without letter case.
TEST(LauncherSwap, ComparableFileNamesIgnoreLetterCase) {
    EXPECT_EQ(ComparableFileName(L"launcherapp.exe.old"), ComparableFileName(L"LauncherApp.EXE.Old"));
    EXPECT_EQ(ComparableFileName(L"spiele \u00f8.exe"), ComparableFileName(L"SPIELE \u00d8.EXE"));
    EXPECT_NE(ComparableFileName(L"LauncherApp.exe.old"), ComparableFileName(L"LauncherApp.exe.old-1"));
}

TEST(LauncherSwap, FailuresAreTheSystemsErrorCodes) {
    const Tav::Testing::TempDir dir;
    EXPECT_EQ(MoveAside(dir / "missing.exe", dir / "missing.exe.old"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(PutBack(dir / "gone.exe.old", dir / "gone.exe", std::chrono::milliseconds(300)), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace Tav::Launcher

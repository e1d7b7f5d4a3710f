#include "game/process_launcher_win.h"

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Testing/temp_dir.h"
#include "core/event_loop.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;
using Testing::ReadFile;
using Testing::TempDir;

constexpr auto kDeadline = 30s;

std::string Utf8(const std::wstring& wide) {
    return WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::filesystem::path ThisProgram() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// The stand-in game is this test program, started with a filter that runs one of the disabled
// child tests below. It reports to the file that TAV_CHILD_REPORT names (the launcher's
// environment reaches it).
std::filesystem::path ReportPath() {
    const wchar_t* report = ::_wgetenv(L"TAV_CHILD_REPORT");
    return report != nullptr ? std::filesystem::path(report) : std::filesystem::path();
}

// Writes its working folder and its arguments as CommandLineToArgvW splits its command line, one
// per line.
TEST(WindowsProcessLauncherChild, DISABLED_Report) {
    std::wstring folder(32768, L'\0');
    folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    std::string text = Utf8(folder) + "\n";
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 0; i < count; ++i) {
        text += Utf8(arguments[i]) + "\n";
    }
    ::LocalFree(arguments);
    std::ofstream(ReportPath(), std::ios::binary) << text;
}

// Plays until the file "stop" appears beside the report (at most 20 s), saying so in the report
// when it begins and when it ends.
TEST(WindowsProcessLauncherChild, DISABLED_Play) {
    const std::filesystem::path stop = ReportPath().parent_path() / "stop";
    std::ofstream report(ReportPath(), std::ios::binary);
    report << "playing\n" << std::flush;
    for (int i = 0; i < 400 && !std::filesystem::exists(stop); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    report << "stopped\n" << std::flush;
}

const std::string kChildFlags = "--gtest_also_run_disabled_tests --gtest_filter=WindowsProcessLauncherChild.";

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

    void OnEvent(const LauncherEvent& event) override {
        events.push_back(event.index());
        if (const auto* failed = std::get_if<Events::LaunchFailed>(&event)) {
            failures.push_back(failed->message);
        }
    }

    bool RunUntilExited() {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            loop.RunDue();
            if (std::count(events.begin(), events.end(), kExited) > 0) {
                return true;
            }
            std::unique_lock lock(mutex_);
            if (!wake_.wait_until(lock, deadline, [this] { return woken_; })) {
                return false;
            }
            woken_ = false;
        }
    }

    static constexpr size_t kStarted = LauncherEvent(Events::GameStarted{}).index();
    static constexpr size_t kExited = LauncherEvent(Events::GameExited{}).index();
    EventLoop loop;
    std::vector<size_t> events;
    std::vector<std::string> failures;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
};

class WindowsProcessLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::_wputenv_s(L"TAV_CHILD_REPORT", (temp.path() / "report.txt").c_str()), 0);
    }
    void TearDown() override { (void)::_wputenv_s(L"TAV_CHILD_REPORT", L""); }

    TempDir temp;
    std::vector<std::string> log;
};

// The game in a folder outside ASCII gets its own folder as working folder and the arguments
// that the Windows rules make of the command line: extra arguments split at their spaces unless
// quoted.
TEST_F(WindowsProcessLauncherTest, GameStartsInItsFolderWithTheCommandLineOfTheLauncher) {
    const std::filesystem::path game = temp.path() / PathFromUtf8("Spiele \xC3\x98") / "Halvoria.exe";
    std::filesystem::create_directories(game.parent_path());
    std::filesystem::copy_file(ThisProgram(), game);
    const std::string arguments = kChildFlags + "DISABLED_Report -TavLoginUrl=login.test \"two words\" a\\b";

    Pump pump;
    {
        WindowsProcessLauncher launcher(pump.loop, game, [this](std::string_view line) { log.emplace_back(line); });
        launcher.Launch(arguments, pump);
        EXPECT_EQ(pump.events, std::vector<size_t>{Pump::kStarted});
        EXPECT_TRUE(pump.RunUntilExited());
    }
    pump.loop.RunDue();
    EXPECT_EQ(pump.events, (std::vector<size_t>{Pump::kStarted, Pump::kExited}));

    const std::string gamePath = Utf8(game.wstring());
    EXPECT_EQ(log, std::vector<std::string>{"Starting the game: \"" + gamePath + "\" " + arguments});
    const std::string folder = Utf8(game.parent_path().wstring());
    EXPECT_EQ(ReadFile(temp / "report.txt"),
              folder + "\n" + gamePath + "\n--gtest_also_run_disabled_tests\n"
                  "--gtest_filter=WindowsProcessLauncherChild.DISABLED_Report\n"
                  "-TavLoginUrl=login.test\ntwo words\na\\b\n");
}

// The stand-in game of the demo and the launcher's tests runs on Windows too, and records what the
// launcher gave it.
TEST_F(WindowsProcessLauncherTest, StandInGameRecordsItsStart) {
    const std::filesystem::path record = temp.path() / "record.txt";
    ASSERT_EQ(::_wputenv_s(L"TAV_FAKEGAME_RECORD", record.c_str()), 0);
    ASSERT_EQ(::_wputenv_s(L"TAV_FAKEGAME_ENV", L"TAV_FAKEGAME_ENV"), 0);
    // The build names it by its Linux path; Wine puts the Linux root on a drive of its own.
    const std::filesystem::path game = std::filesystem::absolute(std::filesystem::path(TAV_FAKEGAME_PATH));
    Pump pump;
    {
        WindowsProcessLauncher launcher(pump.loop, game, LogLine());
        launcher.Launch("-TavLoginUrl=login.test \"C:\\Spiele \xC3\x98\" -fullscreen", pump);
        EXPECT_TRUE(pump.RunUntilExited());
    }
    (void)::_wputenv_s(L"TAV_FAKEGAME_RECORD", L"");
    (void)::_wputenv_s(L"TAV_FAKEGAME_ENV", L"");
    const std::string text = ReadFile(record);
    // From the line after the process id: the game's folder, its arguments, the variable.
    const std::string escapedFolder = [&] {
        std::string folder = Utf8(game.parent_path().wstring()), out;
        for (char c : folder) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return out;
    }();
    const std::string escapedGame = escapedFolder + "\\\\tav-fakegame.exe";
    EXPECT_EQ(text.substr(text.find('\n') + 1),
              "cwd=" + escapedFolder + "\narg=" + escapedGame +
                  "\narg=-TavLoginUrl=login.test\narg=C:\\\\Spiele \xC3\x98\narg=-fullscreen\n"
                  "env.TAV_FAKEGAME_ENV=TAV_FAKEGAME_ENV\n");
}

TEST_F(WindowsProcessLauncherTest, FailedStartsReportOnceAndStartNothing) {
    // The game folder exists but holds no game; a game folder that is gone fails on the working
    // folder first (CreateProcessW checks it before the program).
    const std::filesystem::path missing = temp.path() / "Games" / "Halvoria.exe";
    std::filesystem::create_directories(missing.parent_path());
    const std::filesystem::path noFolder = temp.path() / "Gone" / "Halvoria.exe";
    Pump pump;
    const auto logTo = [this](std::string_view line) { log.emplace_back(line); };
    WindowsProcessLauncher launcher(pump.loop, missing, logTo);
    launcher.Launch("-TavLoginUrl=x", pump);
    launcher.Launch("bad \xFF byte", pump);
    WindowsProcessLauncher(pump.loop, noFolder, logTo).Launch("", pump);
    pump.loop.RunDue();
    EXPECT_EQ(pump.failures,
              (std::vector<std::string>{
                  "Cannot start " + PathForMessage(missing) + ": " + SystemErrorText(ERROR_FILE_NOT_FOUND),
                  std::string(kInvalidGameArgumentsMessage),
                  "Cannot start " + PathForMessage(noFolder) + ": " + SystemErrorText(ERROR_DIRECTORY)}));
    EXPECT_EQ(pump.events.size(), 3u);
    // Only the starts with valid arguments got as far as the log; no arguments, no space.
    EXPECT_EQ(log, (std::vector<std::string>{"Starting the game: \"" + Utf8(missing.wstring()) + "\" -TavLoginUrl=x",
                                             "Starting the game: \"" + Utf8(noFolder.wstring()) + "\""}));
}

// Closing the launcher while the game runs ends the watcher within its 250 ms slice, posts no
// GameExited and leaves the game running.
TEST_F(WindowsProcessLauncherTest, ClosingWhileTheGamePlaysReturnsSoonAndPostsNothing) {
    const auto reportSays = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(temp / "report.txt", std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content == text) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    Pump pump;
    auto launcher = std::make_unique<WindowsProcessLauncher>(pump.loop, ThisProgram(), LogLine());
    launcher->Launch(kChildFlags + "DISABLED_Play", pump);
    ASSERT_EQ(pump.events, std::vector<size_t>{Pump::kStarted});
    ASSERT_TRUE(reportSays("playing\n"));

    const auto before = std::chrono::steady_clock::now();
    launcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    pump.loop.RunDue();
    EXPECT_EQ(pump.events, std::vector<size_t>{Pump::kStarted});

    // The game plays on until it ends by itself.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(reportSays("playing\n"));
    std::ofstream(temp / "stop") << "done";
    EXPECT_TRUE(reportSays("playing\nstopped\n"));
}

}  // namespace
}  // namespace Tav::Launcher

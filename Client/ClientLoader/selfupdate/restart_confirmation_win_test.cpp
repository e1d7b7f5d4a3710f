/*
 * Tests the Windows restart handshake by running a helper probe executable and checking what it
 * recorded or whether a named event was set. The fixture points the probe at a record file through
 * environment variables. The probe inherits this process's environment, so each test sets its
 * variables before calling RestartAndConfirm, and TearDown clears every probe variable so that no
 * mode carries over to the next test. The free tests create events themselves to see which names
 * ConfirmStart sets, and check that MakeConfirmStartName gives a fresh, well-formed name on each
 * call.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Testing/temp_dir.h"
#include "selfupdate/restart_command.h"
#include "selfupdate/restart_confirmation.h"
#include "selfupdate/testing/probe_path_win.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Tav::Testing::BesideTestProgram;

// Sets the probe's environment for one test; the started probes inherit it.
class RestartTest : public ::testing::Test {
protected:
    void SetUp() override { Set(L"TAV_PROBE_RECORD", record().wstring()); }
    void TearDown() override {
        // On the Microsoft runtime, _wputenv_s with an empty value removes the variable rather
        // than leaving it set to nothing.
        for (const wchar_t* name : {L"TAV_PROBE_RECORD", L"TAV_PROBE_MODE", L"TAV_PROBE_EXIT_CODE",
                                    L"TAV_PROBE_LINGER_MS", L"TAV_PROBE_CONFIRM_DELAY_MS"}) {
            (void)::_wputenv_s(name, L"");
        }
    }
    // The value goes into this process's own environment, which CreateProcessW hands to the probe
    // because RestartAndConfirm passes it no environment block.
    static void Set(const wchar_t* name, const std::wstring& value) { ASSERT_EQ(::_wputenv_s(name, value.c_str()), 0); }
    std::filesystem::path record() const { return dir / "record.txt"; }

    // The arguments each started probe recorded, one list per start.
    std::vector<std::vector<std::string>> Starts() const {
        std::vector<std::vector<std::string>> starts;
        std::error_code error;
        // No record file means no probe started, so the result is empty; the error_code overload
        // keeps exists from throwing.
        if (!std::filesystem::exists(record(), error)) return starts;
        std::istringstream lines(Tav::Testing::ReadFile(record()));
        std::vector<std::string> current;
        // Pid lines are skipped and "--" closes one start: "pid=12", "--play", "x", "--" gives the
        // single list {"--play", "x"}.
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("pid=")) continue;
            if (line == "--") {
                starts.push_back(current);
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return starts;
    }

    Tav::Testing::TempDir dir;
    const std::filesystem::path probe = BesideTestProgram(L"tav-restart-probe.exe");
};

TEST_F(RestartTest, TheNewLauncherGetsTheOwnOptionsAndAFreshEventAndItsConfirmationCounts) {
    // An earlier --confirm-start pair, which the restart drops, sits among a trailing backslash,
    // an empty argument, an embedded quote and non-ASCII UTF-8 text, all of which must survive
    // quoting.
    const std::vector<std::string> own = {"--play", "with space", "--confirm-start", "Local\\HalvoriaLauncherStarted-old",
                                          "ends\\", "", "quote\"d", "Gr\xC3\xBC\xC3\x9F" "e"};
    ASSERT_TRUE(RestartAndConfirm(probe, own, 20000));
    const auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    const std::vector<std::string>& got = starts[0];
    // Eight arguments: the six kept options, then "--confirm-start" and the new name.
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 7),
              (std::vector<std::string>{"--play", "with space", "ends\\", "", "quote\"d", "Gr\xC3\xBC\xC3\x9F" "e",
                                        "--confirm-start"}));
    EXPECT_TRUE(std::regex_match(got[7], std::regex(R"(Local\\HalvoriaLauncherStarted-[0-9a-f]{32})"))) << got[7];
}

// Whether a process runs from an executable file named `name`.
bool Running(const std::wstring& name) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    // The loop stops at the first match, and _wcsicmp compares executable names without regard to
    // case.
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found; more = ::Process32NextW(snapshot, &entry)) {
        found = _wcsicmp(entry.szExeFile, name.c_str()) == 0;
    }
    ::CloseHandle(snapshot);
    return found;
}

TEST_F(RestartTest, ANewLauncherThatEndsOrNeverConfirmsIsRefusedAndEnded) {
    // One that exits at once is noticed as soon as it ends, long before the time-out.
    Set(L"TAV_PROBE_MODE", L"exit");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RestartAndConfirm(probe, {}, 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_EQ(Starts().size(), 1u);

    // One that hangs is ended after the time-out. (A copy under a name of its own, so that no
    // other test's probe is taken for it.)
    const fs::path hanging = dir / "hanging-probe.exe";
    fs::copy_file(probe, hanging);
    Set(L"TAV_PROBE_MODE", L"hang");
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RestartAndConfirm(hanging, {}, 3000));
    // The hanging probe is ended only after the 3000 ms time-out, so the call takes about that
    // long at least.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
    // RestartAndConfirm terminated the copy and waited for it, so no process of that name should
    // remain.
    EXPECT_FALSE(Running(L"hanging-probe.exe"));
}

TEST_F(RestartTest, AnArgumentThatIsNotUtf8StartsNothing) {
    // "\xFF" fails UTF-8 conversion, so RestartAndConfirm returns before CreateProcessW, and the
    // record file is never written.
    EXPECT_FALSE(RestartAndConfirm(probe, {"--play", "\xFF"}, 20000));
    EXPECT_TRUE(Starts().empty());
}

TEST_F(RestartTest, AKeptLauncherIsWaitedForAndGivesItsExitCode) {
    Set(L"TAV_PROBE_EXIT_CODE", L"7");
    Set(L"TAV_PROBE_LINGER_MS", L"300");
    ConfirmedLauncher keep;
    EXPECT_FALSE(keep.Kept());
    // Before any restart nothing is kept, so there is no exit code to report.
    EXPECT_EQ(keep.WaitForEnd(), std::nullopt);
    ASSERT_TRUE(RestartAndConfirm(probe, {"--play"}, 20000, &keep));
    EXPECT_TRUE(keep.Kept());
    // The code comes from GetExitCodeProcess once the kept process has ended.
    EXPECT_EQ(keep.WaitForEnd(), 7);
}

// The confirming side sets only events of the launcher's own kind: the prefix and exactly 32
// lower-case hex digits.
TEST(ConfirmStart, SetsOnlyAnEventWithTheLauncherPrefixAnd32HexDigits) {
    const struct {
        std::wstring name;
        bool set;
    } cases[] = {
        {L"Local\\HalvoriaLauncherStarted-0123456789abcdef0123456789abcdef", true},
        {L"Local\\HalvoriaLauncherStarted-", false},
        {L"Local\\HalvoriaLauncherStarted-0123456789abcdef0123456789abcde", false},
        {L"Local\\HalvoriaLauncherStarted-0123456789abcdef0123456789abcdef0", false},
        {L"Local\\HalvoriaLauncherStarted-0123456789ABCDEF0123456789abcdef", false},
        {L"Local\\HalvoriaLauncherStarted-0123456789abcdef0123456789abcdeg", false},
        {L"Local\\HalvoriaLauncherStarted-OtherProgramsEvent", false},
        {L"Local\\SomethingElse-0123456789abcdef0123456789abcdef", false},
        {L"Local\\HalvoriaLauncherStarte", false},
    };
    for (const auto& c : cases) {
        // The test creates the event itself, so ConfirmStart's OpenEventW finds it only if the
        // name passes IsConfirmStartName.
        const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, c.name.c_str());
        ASSERT_NE(event, nullptr);
        // Narrowing each wide character is enough here because every name is ASCII.
        ConfirmStart(std::string(c.name.begin(), c.name.end()));
        // A zero time-out only polls whether the event is set.
        EXPECT_EQ(::WaitForSingleObject(event, 0) == WAIT_OBJECT_0, c.set) << std::string(c.name.begin(), c.name.end());
        ConfirmStart(std::string(c.name.begin(), c.name.end()));  // a second "ready" is harmless
        ::CloseHandle(event);
    }
    // No such events exist, so these calls only check that empty and non-UTF-8 names return
    // without doing anything.
    ConfirmStart("");
    ConfirmStart("Local\\HalvoriaLauncherStarted-\xFF");
}

TEST(MakeConfirmStartName, IsThePrefixAnd32HexDigitsAndNewEachTime) {
    const auto first = MakeConfirmStartName();
    const auto second = MakeConfirmStartName();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::regex_match(*first, std::regex(R"(Local\\HalvoriaLauncherStarted-[0-9a-f]{32})"))) << *first;
    // Each call draws 128 fresh random bits, so two names coinciding is not expected.
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Tests, on every platform, the text of one log line, the sink writing to a real file, and the
 * rule from site to data folder. LocalTime builds a broken-down time from calendar values, and
 * NowStamp gives the stamp of the current moment so a written stamp can be bounded. The file tests
 * capture and discard the sink's standard error echo, then read the log back.
 */
#include "core/launcher_log.h"

#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "Testing/temp_dir.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Undoes the tm offsets so the cases read as calendar dates: 2025 and 3 become tm_year 125 and
// tm_mon 2.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

std::string NowStamp() {
    const std::time_t now = std::time(nullptr);
    // The test's only thread reads the local time here, so the shared buffer is safe.
    const std::tm local = *std::localtime(&now);
    // The first 20 characters are the stamp and its trailing space: 19 for "YYYY-MM-DD hh:mm:ss"
    // plus one.
    return FormatLogLine(local, "").substr(0, 20);
}

TEST(LauncherLogTest, FormatsStampMessageAndCrLf) {
    const std::tm t = LocalTime(2025, 3, 2, 9, 5, 3);
    struct Case {
        std::string message;
        std::string expected;
    };
    // The message bytes pass through unchanged: an empty message still gets the stamp and CR LF,
    // and a line feed and non-ASCII bytes stay. A NUL byte stays too, because the message is a
    // string_view measured by its size and not a C string.
    const Case cases[] = {
        {"Starting the game.", "2025-03-02 09:05:03 Starting the game.\r\n"},
        {"", "2025-03-02 09:05:03 \r\n"},
        {"two\nlines", "2025-03-02 09:05:03 two\nlines\r\n"},
        {"\"C:/Games/Halvoria.exe\" -login \xC3\xA4", "2025-03-02 09:05:03 \"C:/Games/Halvoria.exe\" "
                                                      "-login \xC3\xA4\r\n"},
        {std::string("nul\0byte", 8), std::string("2025-03-02 09:05:03 nul\0byte\r\n", 30)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatLogLine(t, c.message), c.expected);
    }
    // A second of 60 prints as given; the stamp does not normalize the time.
    EXPECT_EQ(FormatLogLine(LocalTime(1999, 12, 31, 23, 59, 60), "x"), "1999-12-31 23:59:60 x\r\n");
}

TEST(LauncherLogTest, AppendsStampedLinesToARealFile) {
    TempDir dir;
    // A data folder with a name outside ASCII, as a player's may be.
    const auto file = dir.path() / PathFromUtf8("Spiele \xC3\x98") / "launcher.log";
    // This earlier content must stay at the front, which shows that the sink appends and never
    // truncates.
    WriteFile(file, "kept from an earlier run\r\n");
    const LogSink log = LaunchLog(file);

    // The stamps are taken on either side of the calls, so a second that ticks over between them
    // still passes.
    const std::string before = NowStamp();
    testing::internal::CaptureStderr();
    log("first");
    log("");
    log("a\nb");
    (void)testing::internal::GetCapturedStderr();
    const std::string after = NowStamp();

    const std::string content = ReadFile(file);
    // Only the first stamp is captured for the time check; the others need only the fixed-width
    // shape.
    const std::regex expected(
        "kept from an earlier run\r\n"
        "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d )first\r\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \r\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d a\nb\r\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(content, match, expected)) << content;
    // The stamp is the local time of the call: fixed-width stamps compare as text.
    EXPECT_LE(before, match[1].str());
    EXPECT_LE(match[1].str(), after);
}

TEST(LauncherLogTest, FileRemovedWhileRunningIsCreatedAgain) {
    TempDir dir;
    const auto file = dir / "launcher.log";
    const LogSink log = LaunchLog(file);
    testing::internal::CaptureStderr();
    log("one");
    // The file is opened anew for each line, so removing it loses only the old content and the
    // next line creates a fresh file.
    std::filesystem::remove(file);
    log("two");
    (void)testing::internal::GetCapturedStderr();
    const std::string content = ReadFile(file);
    EXPECT_EQ(content.find("one"), std::string::npos);
    EXPECT_TRUE(content.ends_with(" two\r\n")) << content;
}

TEST(LauncherLogTest, UnwritableLogDropsTheLine) {
    TempDir dir;
    std::filesystem::create_directory(dir / "launcher.log");  // cannot be opened for writing
    const LogSink onFolder = LaunchLog(dir / "launcher.log");
    // A missing parent folder is not created: the open fails and the line is dropped.
    const LogSink noParent = LaunchLog(dir / "missing" / "launcher.log");
    testing::internal::CaptureStderr();
    onFolder("lost line");
    noParent("another lost line");
    (void)testing::internal::GetCapturedStderr();
    // The folder in the file's place is left as it was.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "launcher.log"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(LauncherDataFolderTest, FollowsTheSiteRuleUnderTheDataHome) {
    // Takes whatever data home the test environment has, since only the folder names added under
    // it are checked.
    const std::filesystem::path home = LocalAppDataFolder();
    struct Case {
        const char* site;
        const char* folder;
    };
    // "PRO01" shows that the live-site check is case-sensitive, so it gets its own folder.
    const Case cases[] = {
        {"", "HalvoriaLauncher"},
        {"pro01", "HalvoriaLauncher"},
        {"qa2", "HalvoriaLauncher qa2"},
        {"localhost", "HalvoriaLauncher localhost"},
        {"PRO01", "HalvoriaLauncher PRO01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LauncherDataFolder(c.site), home / c.folder) << c.site;
        EXPECT_EQ(LauncherLogFile(c.site), home / c.folder / "launcher.log") << c.site;
    }
}

}  // namespace
}  // namespace Tav::Launcher

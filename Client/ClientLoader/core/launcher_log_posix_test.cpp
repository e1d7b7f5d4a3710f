#include "core/launcher_log.h"

#include <cstdlib>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const char* value) {
        if (value != nullptr) {
            setenv(name_, value, 1);
        } else {
            unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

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
    std::tm local{};
    localtime_r(&now, &local);
    return FormatLogLine(local, "").substr(0, 20);
}

TEST(LauncherLogTest, FormatsStampMessageAndCrLf) {
    const std::tm t = LocalTime(2025, 3, 2, 9, 5, 3);
    struct Case {
        std::string message;
        std::string expected;
    };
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
    EXPECT_EQ(FormatLogLine(LocalTime(1999, 12, 31, 23, 59, 60), "x"), "1999-12-31 23:59:60 x\r\n");
}

TEST(LauncherLogTest, AppendsStampedLinesToARealFileAndEchoesThem) {
    TempDir dir;
    const auto file = dir / "launcher.log";
    WriteFile(file, "kept from an earlier run\r\n");
    const LogSink log = LaunchLog(file);

    const std::string before = NowStamp();
    testing::internal::CaptureStderr();
    log("first");
    log("");
    log("a\nb");
    const std::string echoed = testing::internal::GetCapturedStderr();
    const std::string after = NowStamp();

    EXPECT_EQ(echoed, "first\n\na\nb\n");
    const std::string content = ReadFile(file);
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
    std::filesystem::remove(file);
    log("two");
    (void)testing::internal::GetCapturedStderr();
    const std::string content = ReadFile(file);
    EXPECT_EQ(content.find("one"), std::string::npos);
    EXPECT_TRUE(content.ends_with(" two\r\n")) << content;
}

TEST(LauncherLogTest, UnwritableLogDropsTheLineButStillEchoes) {
    TempDir dir;
    std::filesystem::create_directory(dir / "launcher.log");  // cannot be opened for writing
    const LogSink onFolder = LaunchLog(dir / "launcher.log");
    const LogSink noParent = LaunchLog(dir / "missing" / "launcher.log");
    testing::internal::CaptureStderr();
    onFolder("lost line");
    noParent("another lost line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lost line\nanother lost line\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(LauncherDataFolderTest, FollowsTheSiteRuleUnderTheDataHome) {
    TempDir home;
    const ScopedEnv xdg("XDG_DATA_HOME", home.path().c_str());
    struct Case {
        const char* site;
        const char* folder;
    };
    const Case cases[] = {
        {"", "HalvoriaLauncher"},
        {"pro01", "HalvoriaLauncher"},
        {"qa2", "HalvoriaLauncher qa2"},
        {"localhost", "HalvoriaLauncher localhost"},
        {"PRO01", "HalvoriaLauncher PRO01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LauncherDataFolder(c.site), home.path() / c.folder) << c.site;
        EXPECT_EQ(LauncherLogFile(c.site), home.path() / c.folder / "launcher.log") << c.site;
    }
}

// The user's home as the password database has it.
std::filesystem::path PasswordHome() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(LauncherDataFolderTest, DataHomeFallsBackLikeXdg) {
    struct Case {
        const char* name;
        const char* xdg;
        const char* home;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"absolute XDG_DATA_HOME", "/data/x", "/home/p", "/data/x"},
        {"unset XDG_DATA_HOME", nullptr, "/home/p", "/home/p/.local/share"},
        {"empty XDG_DATA_HOME", "", "/home/p", "/home/p/.local/share"},
        {"relative XDG_DATA_HOME is ignored", "data", "/home/p", "/home/p/.local/share"},
        // The options follow the same home (the password database's), so the log, the web
        // view's profile and the options never part ways.
        {"neither", nullptr, nullptr, PasswordHome() / ".local" / "share"},
        {"empty HOME", nullptr, "", PasswordHome() / ".local" / "share"},
    };
    for (const auto& c : cases) {
        const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(LocalAppDataFolder(), c.expected) << c.name;
    }
}

TEST(LauncherDataFolderTest, WebViewFolderCreatesTheDataFolderForTheLog) {
    TempDir dir;
    const ScopedEnv xdg("XDG_DATA_HOME", (dir / "not yet" / "share").c_str());
    const auto webView = WebViewDataFolder("qa2");
    EXPECT_EQ(webView, dir / "not yet" / "share" / "HalvoriaLauncher qa2" / "WebView2");
    EXPECT_TRUE(std::filesystem::is_directory(webView));

    const LogSink log = LaunchLog(LauncherLogFile("qa2"));
    testing::internal::CaptureStderr();
    log("game started");
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ReadFile(dir / "not yet" / "share" / "HalvoriaLauncher qa2" / "launcher.log")
                    .ends_with(" game started\r\n"));
}

TEST(LauncherDataFolderTest, WebViewFolderThatCannotBeCreatedIsNoError) {
    TempDir dir;
    WriteFile(dir / "file", "not a folder");
    const ScopedEnv xdg("XDG_DATA_HOME", (dir / "file").c_str());
    EXPECT_EQ(WebViewDataFolder(""), dir / "file" / "HalvoriaLauncher" / "WebView2");
    EXPECT_FALSE(std::filesystem::is_directory(dir / "file" / "HalvoriaLauncher"));
}

}  // namespace
}  // namespace Tav::Launcher

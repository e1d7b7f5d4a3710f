/*
 * Tests the POSIX log sink and the XDG rules for the data folder against the real environment and
 * file system. ScopedEnv changes XDG_DATA_HOME and HOME for one test or one loop pass, so
 * LocalAppDataFolder can be driven through each fallback. TempDir gives each test its own folder,
 * and standard error is captured around the sink calls, so the echo can be checked or thrown away.
 */
#include "core/launcher_log.h"

#include <cstdlib>
#include <optional>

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
    // The old value is copied before Set runs, because the pointer getenv returned need not
    // survive setenv on the same variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        Set(value);
    }
    // An old value that was absent unsets the variable again, so a variable unset before the test
    // is unset after it.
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
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The debugger output of the launcher is standard error here: every message and a line feed,
// without the stamp, also when the file cannot take it.
TEST(LauncherLogTest, EchoesEveryMessageToStandardError) {
    TempDir dir;
    // A folder where the log file should be makes the open fail, so this sink shows that the echo
    // still happens.
    std::filesystem::create_directory(dir / "unwritable");
    const LogSink log = LaunchLog(dir / "launcher.log");
    const LogSink onFolder = LaunchLog(dir / "unwritable");
    testing::internal::CaptureStderr();
    log("first");
    // An empty message echoes as a lone line feed.
    log("");
    log("a\nb");
    onFolder("lost line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first\n\na\nb\nlost line\n");
    // The line feed inside the message reaches the file unchanged, before the CR LF that ends the
    // line.
    EXPECT_TRUE(ReadFile(dir / "launcher.log").ends_with(" a\nb\r\n"));
}

TEST(LauncherDataFolderTest, DataHomeIsXdgDataHome) {
    TempDir home;
    const ScopedEnv xdg("XDG_DATA_HOME", home.path().c_str());
    // An absolute XDG_DATA_HOME is used as it is, with nothing appended.
    EXPECT_EQ(LocalAppDataFolder(), home.path());
    EXPECT_EQ(LauncherLogFile("qa2"), home.path() / "HalvoriaLauncher qa2" / "launcher.log");
}

// The user's home as the password database has it.
std::filesystem::path PasswordHome() {
    const passwd* entry = getpwuid(getuid());
    // An empty path when the password database has no entry for the user.
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(LauncherDataFolderTest, DataHomeFallsBackLikeXdg) {
    struct Case {
        const char* name;
        const char* xdg;
        const char* home;
        std::filesystem::path expected;
    };
    // The last two cases expect the password database's home when HOME is unset or empty, so the
    // fallback must not rest on HOME alone.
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
        // Both guards live inside the loop body, so each case starts from the saved state and the
        // destructors restore both variables before the next case.
        const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(LocalAppDataFolder(), c.expected) << c.name;
    }
}

TEST(LauncherDataFolderTest, WebViewFolderCreatesTheDataFolderForTheLog) {
    TempDir dir;
    // None of this path exists yet, so WebViewDataFolder must create several missing parents.
    const ScopedEnv xdg("XDG_DATA_HOME", (dir / "not yet" / "share").c_str());
    const auto webView = WebViewDataFolder("qa2");
    EXPECT_EQ(webView, dir / "not yet" / "share" / "HalvoriaLauncher qa2" / "WebView2");
    EXPECT_TRUE(std::filesystem::is_directory(webView));

    // The line reaches the file only because the data folder was created above; the sink opens the
    // file but creates no folders.
    const LogSink log = LaunchLog(LauncherLogFile("qa2"));
    testing::internal::CaptureStderr();
    log("game started");
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ReadFile(dir / "not yet" / "share" / "HalvoriaLauncher qa2" / "launcher.log")
                    .ends_with(" game started\r\n"));
}

TEST(LauncherDataFolderTest, WebViewFolderThatCannotBeCreatedIsNoError) {
    TempDir dir;
    // A regular file where a parent folder should be makes create_directories fail.
    WriteFile(dir / "file", "not a folder");
    const ScopedEnv xdg("XDG_DATA_HOME", (dir / "file").c_str());
    // The path comes back even though creating the folder failed, and no exception escapes.
    EXPECT_EQ(WebViewDataFolder(""), dir / "file" / "HalvoriaLauncher" / "WebView2");
    EXPECT_FALSE(std::filesystem::is_directory(dir / "file" / "HalvoriaLauncher"));
}

}  // namespace
}  // namespace Tav::Launcher

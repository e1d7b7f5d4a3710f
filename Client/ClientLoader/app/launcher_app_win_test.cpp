// Runs the built LauncherApp.exe as a real Windows process under Wine: a copy of it in a fresh
// folder with a site.txt naming a site of this test alone (so that its data folder, and the log
// in it, are the test's). The game is tav-fakegame.exe, published with tav-publish.exe into a
// publish folder, or under the document root of the stage's nginx (TAV_NGINX_URL and
// TAV_NGINX_ROOT) to be fetched over http; the router is a router file.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Testing/temp_dir.h"
#include "Testing/windows_child.h"
#include "Testing/wine_desktop_win.h"
#include "core/build_version.h"
#include "core/launcher_log.h"
#include "core/launcher_options.h"
#include "core/text.h"
#include "formats/file_hash.h"
#include "patching/install_build.h"
#include "selfupdate/file_version.h"
#include "window/page_resources.h"
#include "window/web_view_window_win.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;
using testing::HasSubstr;

std::wstring Wide(std::string_view utf8) {
    const std::u16string wide = Utf8ToWide(utf8);
    return std::wstring(wide.begin(), wide.end());
}

// The fake game's record escapes a backslash as two.
std::string Unescape(std::string_view value) {
    std::string plain;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
            plain += value[i] == 'n' ? '\n' : value[i] == 'r' ? '\r' : value[i];
        } else {
            plain += value[i];
        }
    }
    return plain;
}

struct Outcome {
    std::optional<unsigned long> exitCode;
    std::string output;  // standard output and error
    std::string log;     // launcher.log
};

class LauncherAppWinTest : public testing::Test {
public:  // the case tables set the scene through the fixture
    LauncherAppWinTest() {
        fs::create_directories(dir_ / "bin");
        // An empty releases folder: the launcher checks for a newer launcher and finds none.
        fs::create_directories(dir_ / "releases");
        fs::copy_file(TAV_LAUNCHER_APP, app_);
        // The release ships the WebView2 loader beside the executable (a build without the
        // WebView2 SDK has none).
        const fs::path loader = fs::path(TAV_LAUNCHER_APP).parent_path() / "WebView2Loader.dll";
        if (fs::exists(loader)) fs::copy_file(loader, dir_ / "bin" / "WebView2Loader.dll");
        std::random_device random;
        site_ = "winapp" + std::to_string(random() % 100000000);
        WriteFile(dir_ / "bin" / "site.txt", site_ + "\r\n");
        fs::remove_all(LauncherDataFolder(site_));
    }
    ~LauncherAppWinTest() override {
        std::error_code ignored;
        fs::remove_all(LauncherDataFolder(site_), ignored);
        if (!httpFolder_.empty()) fs::remove_all(httpFolder_, ignored);
    }

    Outcome Run(const std::vector<std::string>& arguments) {
        std::vector<std::wstring> wide;
        for (const std::string& argument : arguments) wide.push_back(Wide(argument));
        Outcome outcome;
        {
            std::vector<std::pair<std::wstring, std::wstring>> environment = environment_;
            environment.emplace_back(L"TAV_FAKEGAME_RECORD", record().native());
            Testing::WindowsChild child(app_, wide, dir_ / "launcher.out", environment);
            outcome.exitCode = child.Wait(std::chrono::minutes(3));
        }
        outcome.output = ReadFile(dir_ / "launcher.out");
        const fs::path log = LauncherLogFile(site_);
        outcome.log = fs::exists(log) ? ReadFile(log) : std::string();
        return outcome;
    }

    // Publishes the fake game as Halvoria.exe (unless `withGame` is false) and `files` as
    // `version` with tav-publish.exe, into the publish folder or the nginx's document root.
    void Publish(const std::string& version, const std::map<std::string, std::string>& files,
                 bool withGame = true, const wchar_t* copies = nullptr) {
        const fs::path source = dir_ / ("source-" + version);
        fs::remove_all(source);
        fs::create_directories(source);
        if (withGame) fs::copy_file(TAV_FAKEGAME_PATH, source / "Halvoria.exe");
        for (const auto& [path, content] : files) WriteFile(source / PathFromUtf8(path), content);
        std::vector<std::wstring> arguments{source.native(), publishFolder().native(), Wide(version)};
        if (copies != nullptr) arguments.emplace_back(copies);
        const Testing::ChildOutcome published =
            Testing::RunWindowsChild(TAV_PUBLISH_TOOL, arguments, dir_ / "publish.out");
        ASSERT_EQ(published.exitCode, 0u) << published.output;
    }

    // Serves the publish location from the stage's nginx from here on; false without one.
    bool UseNginx() {
        const char* url = std::getenv("TAV_NGINX_URL");
        const char* root = std::getenv("TAV_NGINX_ROOT");
        if (url == nullptr || root == nullptr || *url == '\0' || *root == '\0') return false;
        httpFolder_ = fs::path(root) / ("launcher-app-" + site_);
        httpUrl_ = std::string(url) + "/launcher-app-" + site_ + "/";
        return true;
    }

    void WriteRouterFile(const std::string& version) {
        WriteFile(dir_ / "router.txt", "required=" + version + "\nmaintenance=false\n");
    }

    std::vector<std::string> PlayArguments() const {
        return {"--install", game().string(), "--publish", publishLocation(), "--login-url",
                "https://login.localhost/a b", "--router-file", (dir_ / "router.txt").string(),
                "--arg", "-level=two words", "--launcher-releases", (dir_ / "releases").string(),
                "--play"};
    }

    // The fake game's arguments, argv[0] first; empty when it never ran.
    std::vector<std::string> GameArguments() const {
        std::vector<std::string> arguments;
        if (!fs::exists(record())) return arguments;
        std::istringstream lines(ReadFile(record()));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("arg=")) arguments.push_back(Unescape(line.substr(4)));
        }
        return arguments;
    }

    std::vector<std::string> ExpectedGameArguments() const {
        return {(game() / "Halvoria.exe").string(), "-TavLoginUrl=https://login.localhost/a b",
                "-level=two", "words", "-fullscreen"};
    }

    std::optional<std::string> InstalledVersion() const {
        const auto version = ReadInstalledVersion(game());
        return version ? std::optional(ToString(*version)) : std::nullopt;
    }

    fs::path publishFolder() const { return httpFolder_.empty() ? dir_ / "publish" : httpFolder_; }
    std::string publishLocation() const {
        return httpFolder_.empty() ? (dir_ / "publish").string() : httpUrl_;
    }
    fs::path game() const { return dir_ / "game"; }
    fs::path record() const { return dir_ / "record.txt"; }

    TempDir dir_;
    fs::path app_ = dir_ / "bin" / "LauncherApp.exe";
    std::string site_;
    fs::path httpFolder_;
    std::string httpUrl_;
    // Added to the launcher's environment.
    std::vector<std::pair<std::wstring, std::wstring>> environment_;
};

// Every line of the log ends with CR LF.
void ExpectCrLfLines(const std::string& log) {
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.ends_with("\r\n"));
    for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) {
        ASSERT_TRUE(at > 0 && log[at - 1] == '\r') << "a line without CR at byte " << at;
    }
}

// A fresh install and an update that keeps the player's file, from a publish folder and then,
// when the stage runs nginx, over http.
TEST_F(LauncherAppWinTest, FreshInstallThenAnUpdateKeepingThePlayersFileEachPlaying) {
    for (const bool http : {false, true}) {
        if (http && !UseNginx()) {
            std::cout << "no TAV_NGINX_URL and TAV_NGINX_ROOT: the http round is left out\n";
            break;
        }
        SCOPED_TRACE(http ? "over http" : "from a folder");
        fs::remove_all(game());
        fs::remove(record());
        Publish("1.0.0.1", {{"data/map.txt", "old map\n"}, {"data/same.txt", "unchanged\n"}});
        Publish("1.0.0.2", {{"data/map.txt", std::string(200000, 'n') + "new map\n"},
                            {"data/same.txt", "unchanged\n"}},
                true, L"--packed");
        WriteRouterFile("1.0.0.1");
        Outcome outcome = Run(PlayArguments());
        ASSERT_EQ(outcome.exitCode, 0u) << outcome.output << outcome.log;
        EXPECT_EQ(InstalledVersion(), "1.0.0.1");
        EXPECT_EQ(ReadFile(game() / "data/map.txt"), "old map\n");
        EXPECT_EQ(GameArguments(), ExpectedGameArguments());
        const std::string started = "Starting the game: \"" + (game() / "Halvoria.exe").string() +
                                    "\" -TavLoginUrl=\"https://login.localhost/a b\" -level=two "
                                    "words -fullscreen";
        EXPECT_THAT(outcome.log, HasSubstr(" " + started + "\r\n"));
        for (const char* line : {"Launcher phase: patching, required 1.0.0.1",
                                 "Launcher phase: gameRunning, installed 1.0.0.1, required 1.0.0.1",
                                 "Play mode ends with exit code 0", "Launcher exits with code 0"}) {
            EXPECT_THAT(outcome.log, HasSubstr(line));
        }
        ExpectCrLfLines(outcome.log);
        EXPECT_THAT(outcome.log, HasSubstr("publish location " + publishLocation() + ","));
        // Wine without a display has no top-level windows: the play goes on without the page.
        if (WebViewWindowAvailable()) {
            EXPECT_THAT(outcome.log, HasSubstr("The launcher window is not available (Cannot create the launcher "
                                               "window: "));
            EXPECT_THAT(outcome.log, HasSubstr("); play mode goes on without it.\r\n"));
        }
        // The self-updater looked for a newer launcher and, with none published, let the play go on.
        EXPECT_THAT(outcome.log, HasSubstr("Launcher update check failed: Cannot check for a launcher "
                                           "update: No launcher.txt is published at "));

        WriteFile(game() / "saved/player.cfg", "volume=3\n");
        fs::remove(record());
        WriteRouterFile("1.0.0.2");
        outcome = Run(PlayArguments());
        ASSERT_EQ(outcome.exitCode, 0u) << outcome.output << outcome.log;
        EXPECT_EQ(InstalledVersion(), "1.0.0.2");
        EXPECT_EQ(ReadFile(game() / "data/map.txt"), std::string(200000, 'n') + "new map\n");
        EXPECT_EQ(ReadFile(game() / "data/same.txt"), "unchanged\n");
        EXPECT_EQ(ReadFile(game() / "saved/player.cfg"), "volume=3\n");
        EXPECT_EQ(GameArguments(), ExpectedGameArguments());
        EXPECT_THAT(outcome.log,
                    HasSubstr("Launcher phase: patching, installed 1.0.0.1, required 1.0.0.2"));
        fs::remove_all(LauncherDataFolder(site_));
    }
}

bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine's own DLL overrides for LauncherApp.exe (its AppDefaults key in the prefix's registry),
// removed again at the end: Wine takes a DLL set to "native,builtin" from the executable's folder
// first when that folder is searched, as Windows does for any DLL that is not a KnownDLL.
class WineNativeFirst {
public:
    explicit WineNativeFirst(const std::vector<std::string>& names) {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS) {
            ADD_FAILURE() << "cannot write Wine's DLL overrides";
            return;
        }
        const std::wstring order = L"native,builtin";
        for (const std::string& name : names) {
            const std::wstring value(name.begin(), name.end());
            ::RegSetValueExW(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(order.c_str()),
                             static_cast<DWORD>((order.size() + 1) * sizeof(wchar_t)));
        }
        ::RegCloseKey(key);
    }
    ~WineNativeFirst() { ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\LauncherApp.exe"); }
    WineNativeFirst(const WineNativeFirst&) = delete;
    WineNativeFirst& operator=(const WineNativeFirst&) = delete;

private:
    static constexpr const wchar_t* kKey = L"Software\\Wine\\AppDefaults\\LauncherApp.exe\\DllOverrides";
};

// DLLs planted beside the launcher under the names of the system libraries it uses (a
// "version.dll" left in a Downloads folder) never run inside it, while it hashes, downloads over
// http, and checks a newer (unsigned) release's signature and version.
TEST_F(LauncherAppWinTest, DllsPlantedBesideTheLauncherAreNeverLoaded) {
    if (!UseNginx()) std::cout << "no TAV_NGINX_URL and TAV_NGINX_ROOT: winhttp.dll is not reached\n";
    std::vector<std::string> planted = {"winhttp", "wintrust", "crypt32", "version", "bcrypt"};
    // Wine's own advapi32 imports version.dll, so Wine loads a planted one at every process start,
    // before the launcher runs at all; Windows's advapi32 does not.
    if (UnderWine()) planted.erase(std::find(planted.begin(), planted.end(), "version"));
    for (const std::string& name : planted) fs::copy_file(TAV_MARKER_DLL, dir_ / "bin" / (name + ".dll"));
    const std::optional<WineNativeFirst> nativeFirst =
        UnderWine() ? std::optional<WineNativeFirst>(std::in_place, planted) : std::nullopt;
    Publish("1.0.0.1", {{"data/map.txt", "map\n"}});
    WriteRouterFile("1.0.0.1");
    const std::string release = "LauncherApp-1.0.0.2.exe";
    fs::copy_file(TAV_FAKEGAME_PATH, dir_ / "releases" / release);
    WriteFile(dir_ / "releases" / "launcher.txt",
              "tav-launcher-release 1\nversion=1.0.0.2\nfile=" + release + "\nsize=" +
                  std::to_string(fs::file_size(dir_ / "releases" / release)) +
                  "\nsha256=" + HashFile(dir_ / "releases" / release) + "\n");
    const Outcome outcome = Run(PlayArguments());
    EXPECT_EQ(outcome.exitCode, 0u) << outcome.output << outcome.log;
    EXPECT_EQ(GameArguments(), ExpectedGameArguments());
    for (const std::string& name : planted) {
        EXPECT_FALSE(fs::exists(dir_ / "bin" / (name + ".dll.loaded"))) << name << ".dll was loaded";
    }
}

TEST_F(LauncherAppWinTest, PlayModeOutcomesBecomeExitCodesAndTheirReasonsAreLogged) {
    struct Case {
        const char* name;
        std::function<void(LauncherAppWinTest&)> setUp;
        unsigned long exitCode;
        const char* phase;
    };
    const Case cases[] = {
        {"damaged manifest",
         [](LauncherAppWinTest& test) {
             test.Publish("1.0.0.1", {{"a.txt", "a"}});
             WriteFile(test.publishFolder() / "1.0.0.1/manifest.txt", "not a manifest\n");
             test.WriteRouterFile("1.0.0.1");
         },
         2, "Launcher phase: patchFailed"},
        {"router file missing",
         [](LauncherAppWinTest& test) { test.Publish("1.0.0.1", {{"a.txt", "a"}}); }, 3,
         "Launcher phase: routerUnreachable"},
        {"no game executable in the build",
         [](LauncherAppWinTest& test) {
             test.Publish("1.0.0.1", {{"a.txt", "a"}}, false);
             test.WriteRouterFile("1.0.0.1");
         },
         4, "Launcher phase: ready, installed 1.0.0.1, required 1.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& folder : {publishFolder(), game(), dir_ / "router.txt"}) {
            fs::remove_all(folder);
        }
        fs::remove_all(LauncherDataFolder(site_));
        c.setUp(*this);
        const Outcome outcome = Run(PlayArguments());
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.output << outcome.log;
        EXPECT_THAT(outcome.log, HasSubstr(c.phase));
        EXPECT_THAT(outcome.log,
                    HasSubstr("Play mode ends with exit code " + std::to_string(c.exitCode)));
        EXPECT_TRUE(GameArguments().empty());
        ExpectCrLfLines(outcome.log);
    }
}

// Without --play the window is the launcher: under Wine without a display it cannot be created,
// which ends the run with 1 and the reason (in the box, whose text goes to standard error when it
// cannot be shown, and in the log), with or without the WebView2 loader beside it. Options that do
// not parse show the usage and create nothing.
TEST_F(LauncherAppWinTest, WithoutPlayAWindowThatCannotBeCreatedEndsWithOneAndBadOptionsWithTheUsage) {
    if (!WebViewWindowAvailable()) GTEST_SKIP() << "built without the WebView2 SDK: no window";
    const std::string noWindow = "Cannot create the launcher window: " + SystemErrorText(ERROR_INVALID_WINDOW_HANDLE);
    std::vector<std::string> withoutPlay = PlayArguments();
    withoutPlay.pop_back();
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool withLoader;
        unsigned long exitCode;
        std::string text;
        bool logged;
    } cases[] = {
        {"no --play", withoutPlay, true, 1, noWindow, true},
        {"no --play, no loader", withoutPlay, false, 1, noWindow, true},
        {"an unknown option", {"--install", "C:\\Games", "--colour", "blue"}, true, 1, std::string(kUsageText), false},
        {"play mode with a value missing", {"--play", "--install"}, true, 1, std::string(kUsageText), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(LauncherDataFolder(site_));
        if (!c.withLoader) fs::remove(dir_ / "bin" / "WebView2Loader.dll");
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.output;
        EXPECT_EQ(outcome.output, c.text + "\n");
        EXPECT_EQ(outcome.log.find(c.text) != std::string::npos, c.logged) << outcome.log;
        EXPECT_EQ(fs::exists(LauncherDataFolder(site_)), c.logged);
        EXPECT_FALSE(fs::exists(game()));
    }
}

// Waits until the log holds `line` (the launcher's end is read from its log: a program started on
// a desktop of the test's own runs under Wine's explorer, whose end Wine cannot wait for).
std::string WaitForLogLine(const fs::path& log, const std::string& line, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string text = fs::exists(log) ? ReadFile(log) : std::string();
        if (text.find(line) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return text;
        ::Sleep(100);
    }
}

// With a display (an Xvfb and a Wine desktop of the test's own) the launcher makes its real window:
// the class, the title and the size at 96 DPI, which cannot be made smaller than 760 x 480. Wine
// has no WebView2 runtime: the real loader says so, and the box with the caption "Halvoria" shows
// the runtime sentence, the install hint and the code; the same text is in the log, and once the
// box is answered the launcher ends with 5. Without the loader beside it the code is the load's.
// Play mode shows no box and plays without the page.
TEST_F(LauncherAppWinTest, WithADisplayAMissingRuntimeIsTheBoxAndFiveWhilePlayModeStillPlays) {
    if (!WebViewWindowAvailable()) GTEST_SKIP() << "built without the WebView2 SDK: no window";
    Publish("1.0.0.1", {{"a.txt", "a"}});
    WriteRouterFile("1.0.0.1");
    const std::string hint =
        "\n\nInstall it from https://developer.microsoft.com/microsoft-edge/webview2/ and start the "
        "launcher again.\n\n(";
    const struct {
        const char* name;
        bool withLoader;
        bool play;
        const char* code;  // nullptr: any code
    } cases[] = {
        {"no runtime", true, false, nullptr},
        {"no loader", false, false, "0x8007007E"},
        {"play mode", true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto desktop = Testing::WineDesktop::Start();
        if (!desktop) GTEST_SKIP() << "no Xvfb: the window is not tested with a display";
        fs::remove_all(LauncherDataFolder(site_));
        fs::remove_all(game());
        fs::remove(record());
        if (!c.withLoader) fs::remove(dir_ / "bin" / "WebView2Loader.dll");
        std::vector<std::wstring> arguments{L"--install", game().native(), L"--publish", Wide(publishLocation()),
                                            L"--login-url", L"https://login.localhost/", L"--router-file",
                                            (dir_ / "router.txt").native()};
        if (c.play) arguments.emplace_back(L"--play");
        desktop->Run(app_, arguments, dir_ / "desktop.out", {L"TAV_FAKEGAME_RECORD=" + record().native()});
        const fs::path log = LauncherLogFile(site_);
        if (c.play) {
            const std::string text = WaitForLogLine(log, "Launcher exits with code ", std::chrono::seconds(120));
            EXPECT_THAT(text, HasSubstr("Play mode goes on without the launcher's page.\r\n"));
            EXPECT_THAT(text, HasSubstr("Launcher exits with code 0\r\n"));
            EXPECT_FALSE(GameArguments().empty());
            EXPECT_TRUE(desktop->Windows(L"#32770").empty());
            ExpectCrLfLines(text);
            continue;
        }

        const std::vector<HWND> windows =
            desktop->WaitForWindows(std::wstring(kWindowClassName), std::wstring(kWindowTitle), std::chrono::seconds(60));
        ASSERT_EQ(windows.size(), 1u);
        RECT frame{};
        ::GetWindowRect(windows[0], &frame);
        EXPECT_EQ(frame.right - frame.left, 1100);
        EXPECT_EQ(frame.bottom - frame.top, 680);
        ::SetWindowPos(windows[0], nullptr, 0, 0, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
        ::GetWindowRect(windows[0], &frame);
        EXPECT_EQ(frame.right - frame.left, 760);
        EXPECT_EQ(frame.bottom - frame.top, 480);

        const std::vector<HWND> boxes = desktop->WaitForWindows(L"#32770", L"Halvoria", std::chrono::seconds(60));
        ASSERT_EQ(boxes.size(), 1u);
        wchar_t shown[2048] = {};
        ::GetDlgItemTextW(boxes[0], 0xFFFF, shown, 2048);
        const std::string text = WideToUtf8(std::u16string(shown, shown + std::wcslen(shown)));
        EXPECT_TRUE(text.starts_with(std::string(kRuntimeMissing) + hint)) << text;
        ASSERT_GE(text.size(), 12u);
        const std::string code = text.substr(text.size() - 12);
        EXPECT_TRUE(code.starts_with("(0x") && code.ends_with(")") &&
                    std::all_of(code.begin() + 3, code.end() - 1,
                                [](char d) { return (d >= '0' && d <= '9') || (d >= 'A' && d <= 'F'); }))
            << text;
        if (c.code != nullptr) {
            EXPECT_EQ(code, std::string("(") + c.code + ")");
        }
        ::PostMessageW(boxes[0], WM_COMMAND, IDOK, 0);

        std::string flattened = text;
        for (size_t at = flattened.find("\n\n"); at != std::string::npos; at = flattened.find("\n\n")) {
            flattened.replace(at, 2, " ");
        }
        const std::string logged = WaitForLogLine(log, "Launcher exits with code ", std::chrono::seconds(60));
        EXPECT_THAT(logged, HasSubstr("The launcher's page could not start: " + flattened + "\r\n"));
        EXPECT_THAT(logged, HasSubstr("Launcher exits with code 5\r\n"));
        ExpectCrLfLines(logged);
        EXPECT_TRUE(desktop->WaitForWindows(L"NoSuchClass", L"", std::chrono::milliseconds(0)).empty());
    }
}

// The executable itself carries the page: every row of the table is an RCDATA resource of
// LauncherApp.exe with the bytes of the built file, beside its version resource.
TEST(LauncherAppWinResourcesTest, EveryPageFileIsAResourceOfTheExecutableBesideItsVersion) {
    EXPECT_TRUE(ReadFileVersion(TAV_LAUNCHER_APP)) << "no version resource";
    const HMODULE app = ::LoadLibraryExW(fs::path(TAV_LAUNCHER_APP).c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(app, nullptr) << ::GetLastError();
    for (const PageResource& row : kPageResources) {
        SCOPED_TRACE(WideToUtf8(row.path));
        const HRSRC resource = ::FindResourceW(app, MAKEINTRESOURCEW(row.id), RT_RCDATA);
        ASSERT_NE(resource, nullptr);
        const HGLOBAL loaded = ::LoadResource(app, resource);
        ASSERT_NE(loaded, nullptr);
        const auto* bytes = static_cast<const char*>(::LockResource(loaded));
        const std::string embedded(bytes, ::SizeofResource(app, resource));
        EXPECT_TRUE(embedded == ReadFile(fs::path(TAV_PAGE_DIST) / PathFromUtf8(WideToUtf8(row.path))));
    }
    ::FreeLibrary(app);
}

}  // namespace
}  // namespace Tav::Launcher

// The real window with the real embedded page, on a private X server (Xvfb) that the first test
// of the process starts and the process stops at its end. Screenshots of the page's states go to
// artifacts/window/ at the repository's root.
#include "window/web_view_window_posix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Testing/temp_dir.h"
#include "Testing/xvfb_display.h"
#include "core/view_messages.h"

// GTK, GLib, fontconfig and WebKit keep process-lifetime allocations that they never free; the
// leak check would report them in every test of this binary.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
           "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\nleak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz\n"
           "leak:libatk\nleak:libEGL\nleak:libgbm\nleak:libsoup-3.0.so\n";
}

// WebKit, JavaScriptCore, GLib and the graphics stack below GTK synchronise their threads with
// primitives of their own (futexes, parking lots) that the thread checker cannot see; it would
// report their internal memory and locks in every test that opens a window. Only what these
// libraries do inside is exempt: the launcher's own accesses are still checked.
extern "C" const char* __tsan_default_suppressions() {
    // A library's destructor at exit releases a lock taken where it was exempt.
    return "mutex:_dl_call_fini\nrace:libjavascriptcoregtk-4.1.so\nrace:libwebkit2gtk-4.1.so\n"
           "called_from_lib:libEGL.so\ncalled_from_lib:libGL.so\ncalled_from_lib:libGLX.so\n"
           "called_from_lib:libGLdispatch.so\ncalled_from_lib:libX11-xcb.so\n"
           "called_from_lib:libX11.so\ncalled_from_lib:libXau.so\n"
           "called_from_lib:libXcomposite.so\ncalled_from_lib:libXcursor.so\n"
           "called_from_lib:libXdamage.so\ncalled_from_lib:libXdmcp.so\n"
           "called_from_lib:libXext.so\ncalled_from_lib:libXfixes.so\n"
           "called_from_lib:libXi.so\ncalled_from_lib:libXinerama.so\n"
           "called_from_lib:libXrandr.so\ncalled_from_lib:libXrender.so\n"
           "called_from_lib:libatk-1.0.so\ncalled_from_lib:libatk-bridge-2.0.so\n"
           "called_from_lib:libcairo-gobject.so\ncalled_from_lib:libcairo.so\n"
           "called_from_lib:libdrm.so\ncalled_from_lib:libepoxy.so\n"
           "called_from_lib:libfontconfig.so\ncalled_from_lib:libfreetype.so\n"
           "called_from_lib:libgbm.so\ncalled_from_lib:libgdk-3.so\n"
           "called_from_lib:libgdk_pixbuf-2.0.so\ncalled_from_lib:libgio-2.0.so\n"
           "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgmodule-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\ncalled_from_lib:libgstreamer-1.0.so\n"
           "called_from_lib:libgtk-3.so\ncalled_from_lib:libharfbuzz.so\n"
           "called_from_lib:libjavascriptcoregtk-4.1.so\ncalled_from_lib:libpango-1.0.so\n"
           "called_from_lib:libpangocairo-1.0.so\ncalled_from_lib:libpangoft2-1.0.so\n"
           "called_from_lib:libsoup-3.0.so\ncalled_from_lib:libwebkit2gtk-4.1.so\n"
           "called_from_lib:libxcb.so\ncalled_from_lib:libxkbcommon.so\n"
           "called_from_lib:libGLX_mesa.so\n";
}

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;

// Everything here waits for a page in a separate web process on a loaded two-core machine.
constexpr auto kPatience = 90s;

// One X server for the whole test process, with GTK on it.
class XServer : public testing::Environment {
public:
    // Nothing when Xvfb is not installed.
    static bool Ready() {
        if (!instance_->started_) {
            instance_->started_ = true;
            instance_->server_ = Testing::XvfbDisplay::Start();
            if (instance_->server_) {
                setenv("DISPLAY", instance_->server_->name().c_str(), 1);
                setenv("GDK_BACKEND", "x11", 1);
                setenv("NO_AT_BRIDGE", "1", 1);
                unsetenv("WAYLAND_DISPLAY");
                if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("gtk_init_check");
            }
        }
        return instance_->server_ != nullptr;
    }

    // Nothing reads from the display after the last test, so GTK never sees it go. (Closing
    // the display first makes GTK 3 warn about its own widgets.)
    void TearDown() override { server_.reset(); }

    static pid_t ServerPid() { return instance_->server_ ? instance_->server_->pid() : 0; }

    static XServer* instance_;

private:
    bool started_ = false;
    std::unique_ptr<Testing::XvfbDisplay> server_;
};

XServer* XServer::instance_ =
    static_cast<XServer*>(testing::AddGlobalTestEnvironment(new XServer));

// Runs the GLib main loop until `done` or the patience runs out; returns `done()`.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience) {
    bool late = false;
    const guint deadline = g_timeout_add(
        static_cast<guint>(patience.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    // A regular tick, so that `done` is looked at even while nothing else happens.
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                     nullptr);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(deadline);
    g_source_remove(tick);
    return done();
}

// Runs `body` as an async function in the page and returns its result as text ("" on error).
std::string InPage(WebKitWebView* view, const std::string& body) {
    struct Call {
        bool finished = false;
        std::string result;
    } call;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& c = *static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) {
                gchar* text = jsc_value_to_string(value);
                c.result = text;
                g_free(text);
                g_object_unref(value);
            } else {
                c.result = std::string("error: ") + (error ? error->message : "?");
                g_clear_error(&error);
            }
            c.finished = true;
        },
        &call);
    RunUntil([&] { return call.finished; });
    return call.result;
}

// Polls the page until `body` returns "true".
bool PageShows(WebKitWebView* view, const std::string& body) {
    return RunUntil([&] { return InPage(view, body) == "true"; });
}

// The window's pixels as the X server has them, once the page's fonts and pictures are in and
// three captures in a row agree (the web process draws asynchronously).
void Screenshot(GtkWebViewWindow& window, const std::string& name) {
    // Carousels slide with transitions; a still picture shows them at rest.
    ASSERT_TRUE(PageShows(window.WebView(),
                          "if (!document.getElementById('still')) {"
                          "  const style = document.createElement('style'); style.id = 'still';"
                          "  style.textContent = '*, *::before, *::after { transition: none "
                          "!important; animation: none !important; }';"
                          "  document.head.append(style);"
                          "}"
                          "await Promise.all([...document.fonts].map((f) => f.load()));"
                          "await Promise.all([...document.images].map((i) => "
                          "  i.decode().catch(() => {})));"
                          "await new Promise((r) => requestAnimationFrame(() => "
                          "requestAnimationFrame(r)));"
                          "return true;"));
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.Window()));
    const int width = gdk_window_get_width(surface);
    const int height = gdk_window_get_height(surface);
    GdkPixbuf* previous = nullptr;
    GdkPixbuf* shot = nullptr;
    int agreeing = 0;
    const auto same = [](GdkPixbuf* a, GdkPixbuf* b) {
        if (a == nullptr || b == nullptr) return false;
        const gsize size = static_cast<gsize>(gdk_pixbuf_get_rowstride(a)) *
                           static_cast<gsize>(gdk_pixbuf_get_height(a));
        return memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b), size) == 0;
    };
    RunUntil([&] {
        if (previous != nullptr) g_object_unref(previous);
        previous = shot;
        shot = gdk_pixbuf_get_from_window(surface, 0, 0, width, height);
        agreeing = same(previous, shot) ? agreeing + 1 : 0;
        if (agreeing == 2) return true;
        // Let the web process and GTK draw the next frame.
        RunUntil([] { return false; }, 150ms);
        return false;
    });
    const std::filesystem::path folder = TAV_ARTIFACTS_DIR;
    std::filesystem::create_directories(folder);
    const std::string file = (folder / (name + ".png")).string();
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr)) << file;
    if (previous != nullptr) g_object_unref(previous);
    g_object_unref(shot);
}

LauncherView View(Phase phase) {
    LauncherView view;
    view.phase = phase;
    view.installedVersion = "19.10.0.1";
    view.requiredVersion = "19.10.0.2";
    return view;
}

constexpr char kNewsBody[] = R"({"appnews":{"appid":1,"newsitems":[)"
    R"({"gid":"1","title":"Patch 19.10: The Frozen Reach opens its gates",)"
    R"("url":"https://store.steampowered.com/news/1","feedlabel":"Community Announcements",)"
    R"("date":1733011200,"contents":"New region, new dungeons."},)"
    R"({"gid":"2","title":"Server maintenance on Tuesday",)"
    R"("url":"https://store.steampowered.com/news/2","feedlabel":"Community Announcements",)"
    R"("date":1732406400,"contents":"No picture."}]}})";

// True while this process has a child other than the X server: WebKit's web and network
// processes, which write into the profile folder until they have gone.
bool HasWebKitProcesses() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream children(task.path() / "children");
        pid_t pid = 0;
        while (children >> pid) {
            if (pid != XServer::ServerPid()) return true;
        }
    }
    return false;
}

class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (!XServer::Ready()) {
            GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it): the window tests "
                            "need a private X server";
        }
    }

    // The profile folder goes after WebKit's processes (the test's windows are gone by now).
    void TearDown() override {
        EXPECT_TRUE(RunUntil([] { return !HasWebKitProcesses(); }))
            << "WebKit's processes outlived their windows";
    }

    // A window in play mode (no error boxes block the test) recording what reaches the
    // launcher.
    std::unique_ptr<GtkWebViewWindow> MakeWindow(GtkWebViewWindow::Pump pump = nullptr,
                                                 NewsFetcher news = nullptr) {
        auto window = std::make_unique<GtkWebViewWindow>(
            kPageResources, true, [this](UiAction action) { actions.push_back(action); },
            std::move(pump),
            [this](std::string_view text) -> std::optional<std::string> {
                texts.emplace_back(text);
                if (text == "echo") return R"({"type":"echo","text":"\u00e4"})";
                return std::nullopt;
            },
            std::move(news));
        window->SetLinkOpener([this](const std::string& uri) { opened.push_back(uri); });
        return window;
    }

    // Creates the window and its web view and waits for the page's "ready".
    std::unique_ptr<GtkWebViewWindow> ReadyWindow(NewsFetcher news = nullptr) {
        auto window = MakeWindow(nullptr, std::move(news));
        window->Create();
        window->StartWebView(profile.path());
        EXPECT_TRUE(RunUntil([&] { return !actions.empty(); })) << "the page never said ready";
        return window;
    }

    // Runs the main loop as the launcher does, until the window is gone.
    static void RunMainLoop() {
        const guint guard = g_timeout_add_seconds(
            static_cast<guint>(kPatience.count()),
            [](gpointer) -> gboolean {
                ADD_FAILURE() << "the window never closed";
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
        gtk_main();
        g_source_remove(guard);
    }

    Testing::TempDir profile;
    std::vector<UiAction> actions;
    std::vector<std::string> texts;
    std::vector<std::string> opened;
};

// The views shown before "ready" wait for it; after it, each new view shows at once. The news
// the page asks for come from the fetcher on its own thread.
TEST_F(WindowTest, ShowsTheLatestViewOnceThePageIsReady) {
    auto window = MakeWindow(nullptr, [] { return std::optional<std::string>(kNewsBody); });
    window->Create();
    EXPECT_STREQ(gtk_window_get_title(window->Window()), "Halvoria");
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window->Window(), &width, &height);
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 680);

    window->ShowView(View(Phase::checkingRouter));
    LauncherView patching = View(Phase::patching);
    patching.patchFraction = 0.425;
    window->ShowView(patching);
    window->StartWebView(profile.path());
    ASSERT_TRUE(RunUntil([&] { return !actions.empty(); })) << "the page never said ready";
    EXPECT_THAT(actions, testing::ElementsAre(UiAction::Ready));
    // The page takes the keys from the start (Tab, Enter on Play), without a click into it.
    EXPECT_EQ(gtk_window_get_focus(window->Window()), GTK_WIDGET(window->WebView()));
    EXPECT_TRUE(PageShows(window->WebView(),
                          "return document.querySelector('.headline').dataset.phase === "
                          "'patching' && document.querySelector('.percent').textContent !== ''"));
    EXPECT_TRUE(PageShows(window->WebView(),
                          "return document.querySelectorAll('.news-title').length === 2"));
    Screenshot(*window, "patching");

    LauncherView ready = View(Phase::ready);
    ready.installedVersion = "19.10.0.2";
    ready.canPlay = true;
    ready.canRepair = true;
    window->ShowView(ready);
    EXPECT_TRUE(PageShows(window->WebView(),
                          "return document.querySelector('.headline').dataset.phase === 'ready' "
                          "&& !document.querySelector('.play').disabled"));
    Screenshot(*window, "ready");

    LauncherView maintenance = ready;
    maintenance.canPlay = false;
    maintenance.maintenance = true;
    window->ShowView(maintenance);
    EXPECT_TRUE(PageShows(window->WebView(),
                          "return !document.querySelector('.banner').hidden && "
                          "document.querySelector('.play').disabled"));
    Screenshot(*window, "maintenance");

    // A failure naming a path that is not UTF-8 still reaches the page.
    LauncherView failed = View(Phase::patchFailed);
    failed.canRetryPatch = true;
    failed.canRepair = true;
    failed.error = "cannot write /home/player/Spiele/\xe4nderung/Halvoria.pak";
    window->ShowView(failed);
    EXPECT_TRUE(PageShows(window->WebView(),
                          "return document.querySelector('.headline').dataset.phase === "
                          "'patchFailed' && document.querySelector('.error').textContent === "
                          "'cannot write /home/player/Spiele/\\ufffdnderung/Halvoria.pak'"));
    Screenshot(*window, "patchFailed");
}

TEST_F(WindowTest, CarriesTextsBothWaysAndIgnoresWhatIsNotAString) {
    auto window = ReadyWindow();
    EXPECT_EQ(InPage(window->WebView(),
                     "window.got = [];"
                     "chrome.webview.addEventListener('message', (e) => {"
                     "  if (e.data.type === 'echo') got.push(e.data); });"
                     "chrome.webview.postMessage({ type: 'play' });"
                     "chrome.webview.postMessage(42);"
                     "chrome.webview.postMessage('play');"
                     "chrome.webview.postMessage('Play');"
                     "chrome.webview.postMessage('echo');"
                     "return true;"),
              "true");
    EXPECT_TRUE(PageShows(window->WebView(), "return got.length === 1"));
    EXPECT_EQ(InPage(window->WebView(), "return JSON.stringify(got[0])"),
              "{\"type\":\"echo\",\"text\":\"\xc3\xa4\"}");
    EXPECT_THAT(actions, testing::ElementsAre(UiAction::Ready, UiAction::Play));
    EXPECT_THAT(texts, testing::ElementsAre("Play", "echo"));
}

// WebKit offers the message handler to every frame, the news video's too; only what the page's
// own bridge sends counts. A text posted to the handler directly, as any other frame would post
// it, reaches nothing.
TEST_F(WindowTest, TakesTextsOnlyFromThePagesOwnBridge) {
    auto window = ReadyWindow();
    EXPECT_EQ(InPage(window->WebView(),
                     "const handler = window.webkit.messageHandlers.launcher;"
                     "handler.postMessage('play');"
                     "handler.postMessage('repair');"
                     "handler.postMessage(JSON.stringify({ type: 'options' }));"
                     "handler.postMessage('00000000000000000000000000000000play');"
                     "chrome.webview.postMessage('echo');"
                     "return JSON.stringify(Object.getOwnPropertyNames(chrome.webview));"),
              R"(["postMessage","addEventListener","removeEventListener","__deliver"])");
    ASSERT_TRUE(RunUntil([&] { return !texts.empty(); }));
    EXPECT_THAT(actions, testing::ElementsAre(UiAction::Ready));
    EXPECT_THAT(texts, testing::ElementsAre("echo"));
}

TEST_F(WindowTest, ServesThePageWithExactlyItsTwoHeaders) {
    auto window = ReadyWindow();
    EXPECT_EQ(InPage(window->WebView(),
                     "const r = await fetch('/assets/index.js?x=1');"
                     "return r.status + ' ' +"
                     "  [...r.headers].map((h) => h.join(': ')).join(' | ');"),
              "200 content-security-policy: " + std::string(kContentSecurityPolicy) +
                  " | content-type: text/javascript; charset=utf-8");
    EXPECT_EQ(InPage(window->WebView(),
                     "const r = await fetch('/assets/Index.js');"
                     "return r.status + ' ' + (await r.text()).length;"),
              "404 0");
    EXPECT_EQ(InPage(window->WebView(), "return isSecureContext"), "true");
}

TEST_F(WindowTest, StaysOnThePageAndOpensOnlyAllowedLinksInTheBrowser) {
    auto window = ReadyWindow();
    EXPECT_EQ(InPage(window->WebView(),
                     "const link = (href) => { const a = document.createElement('a');"
                     "  a.href = href; a.target = '_blank'; document.body.append(a); a.click(); };"
                     "link('https://www.halvoria.com/news');"
                     "link('https://www.halvoria.com.evil.example/');"
                     "window.open('https://www.youtube.com/watch?v=abcdef1', '_blank', 'noopener');"
                     "window.open('https://user@www.twitch.tv/', '_blank');"
                     "return true;"),
              "true");
    InPage(window->WebView(), "location.href = 'https://evil.invalid/'; return true;");
    InPage(window->WebView(), "location.href = 'about:blank'; return true;");
    // Every request above has been decided once the page answers again.
    EXPECT_EQ(InPage(window->WebView(), "return location.href"),
              "halvoria-launcher://app/index.html");
    EXPECT_STREQ(webkit_web_view_get_uri(window->WebView()), "halvoria-launcher://app/index.html");
    EXPECT_THAT(opened, testing::ElementsAre("https://www.halvoria.com/news",
                                             "https://www.youtube.com/watch?v=abcdef1"));
    EXPECT_FALSE(window->FatalError().size());
}

TEST_F(WindowTest, ClosingTheWindowEndsTheMainLoopWithoutAnError) {
    auto window = ReadyWindow();
    gtk_window_close(window->Window());  // as the player's close button
    RunMainLoop();
    EXPECT_FALSE(window->Exists());
    EXPECT_EQ(window->FatalError(), "");
    EXPECT_FALSE(window->WebViewFailed());
    window->ShowView(View(Phase::ready));  // a late view reaches nothing
}

TEST_F(WindowTest, AWebProcessThatEndsIsAFatalError) {
    auto window = ReadyWindow();
    webkit_web_view_terminate_web_process(window->WebView());
    RunMainLoop();
    EXPECT_FALSE(window->Exists());
    EXPECT_EQ(window->FatalError(), "The launcher's page stopped unexpectedly.");
    EXPECT_FALSE(window->WebViewFailed());
}

// A news download outlives the window that asked for it; its result is dropped.
TEST_F(WindowTest, NewsThatArriveAfterTheWindowIsGoneAreDropped) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto window = ReadyWindow([=]() -> std::optional<std::string> {
        started->store(true);
        released.wait();
        finished->store(true);
        return kNewsBody;
    });
    ASSERT_TRUE(RunUntil([&] { return started->load(); })) << "the page never asked for news";
    window.reset();
    release->set_value();
    EXPECT_TRUE(RunUntil([&] { return finished->load(); }));
    // The hand-over to the UI thread runs, and finds no window.
    RunUntil([] { return false; }, 300ms);
}

// A web process that ends before the page ever showed is a web view that could not start:
// reported once (no box in play mode), and the window closes.
TEST_F(WindowTest, AWebViewThatCannotStartIsAFailedWebView) {
    auto window = MakeWindow();
    window->Create();
    window->StartWebView(profile.path());
    webkit_web_view_terminate_web_process(window->WebView());
    RunMainLoop();
    EXPECT_FALSE(window->Exists());
    EXPECT_TRUE(window->WebViewFailed());
    EXPECT_EQ(window->FatalError(), "");
    EXPECT_TRUE(actions.empty());
}

// The event loop's wake comes from any thread; the pump's delay arms the one-shot timer, at
// least 10 ms even when the loop asks for 0.
TEST_F(WindowTest, PumpsOnWakeFromAnyThreadAndOnItsTimer) {
    int pumps = 0;
    auto window = MakeWindow([&]() -> std::optional<int64_t> {
        ++pumps;
        if (pumps == 1) return 0;
        if (pumps == 2) return -5;
        return std::nullopt;
    });
    window->Create();
    std::thread([&] { window->Wake(); }).join();
    EXPECT_TRUE(RunUntil([&] { return pumps == 3; }));
    RunUntil([] { return false; }, 200ms);
    EXPECT_EQ(pumps, 3) << "no timer is left armed after the pump returned nothing";
}

// After the window has gone (the run is over, and an error box may be showing in a main loop of
// its own), a wake still queued must not drive the controller.
TEST_F(WindowTest, AWakeAfterTheWindowIsGoneDoesNotPump) {
    int pumps = 0;
    auto window = MakeWindow([&]() -> std::optional<int64_t> {
        ++pumps;
        return std::nullopt;
    });
    window->Create();
    window->RequestClose();
    window->Wake();  // queued behind the close
    RunMainLoop();
    ASSERT_FALSE(window->Exists());
    window->Wake();
    RunUntil([] { return false; }, 200ms);
    EXPECT_EQ(pumps, 0);
}

TEST_F(WindowTest, AnExceptionInACallbackBecomesTheFatalErrorAndClosesTheWindow) {
    const struct {
        std::function<void()> fault;
        std::string text;
    } cases[] = {
        {[] { throw std::runtime_error("cannot read /games/.launcher/version.txt"); },
         "cannot read /games/.launcher/version.txt"},
        {[] { throw 42; }, "An unknown error stopped the launcher."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto window = MakeWindow([&]() -> std::optional<int64_t> {
            c.fault();
            return std::nullopt;
        });
        window->Create();
        window->Wake();
        RunMainLoop();
        EXPECT_FALSE(window->Exists());
        EXPECT_EQ(window->FatalError(), c.text);
        EXPECT_FALSE(window->WebViewFailed());
    }
}

TEST(WebViewFailureTextTest, EndsWithTheInstallHintAndWhatWebKitSaid) {
    EXPECT_EQ(WebViewFailureText("The launcher's page could not be created.",
                                 "web process crashed"),
              "The launcher's page could not be created.\n\nInstall WebKitGTK (the package "
              "libwebkit2gtk-4.1-0) and start the launcher again.\n\n(web process crashed)");
}

}  // namespace
}  // namespace Tav::Launcher

// Test builds only: lets a process test drive and watch the launcher window from outside, as a
// player would, through the environment. Builds without tests have none of this: there the news
// come from the built-in feed and no control exists.
//
//   TAV_TEST_PRESS_PLAY     the launcher presses the page's Play button itself, once, as soon
//                           as the page offers it.
//   TAV_TEST_PAGE_SCRIPT    a file of JavaScript, run in the page on every tick as the body of an
//                           async function (it may await; `window` keeps its state between
//                           ticks). The text it returns is written to
//   TAV_TEST_PAGE_REPORT    which is replaced whole (a temporary file renamed over it), so a
//                           reader never sees half a report. A script that throws reports
//                           "error: " and WebKit's message.
//   TAV_TEST_SCREENSHOTS    a folder: once the phase the page shows (the headline's data-phase)
//                           has stayed for a tick, the web view's pixels go to "<phase>.png"
//                           there, once per phase.
//   TAV_TEST_NEWS_HOST, TAV_TEST_NEWS_APP_ID
//                           replace the built-in news host and store application id.
//
// Threads: UI thread only.
#pragma once

#include "window/news_feed.h"

#ifdef TAV_TEST_CONTROLS

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gio/gio.h>
#include <glib.h>

#include "window/web_view_window_posix.h"

namespace Tav::Launcher {

// `builtIn` with the host and application id the test environment names instead.
[[nodiscard]] NewsFeedSettings TestNewsFeed(NewsFeedSettings builtIn);

class TestControls {
public:
    // Call after the window's web view has started. `window` may be null (no display): then
    // nothing is controlled. The window object must outlive this one; its web view may go first.
    explicit TestControls(GtkWebViewWindow* window);
    ~TestControls();
    TestControls(const TestControls&) = delete;
    TestControls& operator=(const TestControls&) = delete;

private:
    static gboolean OnTick(gpointer self);
    static void OnViewDestroyed(GtkWidget* view, gpointer self);
    static void OnScriptDone(GObject* view, GAsyncResult* result, gpointer self);
    static void OnPhaseRead(GObject* view, GAsyncResult* result, gpointer self);
    static void OnSnapshot(GObject* view, GAsyncResult* result, gpointer self);
    void Tick();

    WebKitWebView* view_ = nullptr;  // cleared when the web view is destroyed
    gulong destroyHandler_ = 0;
    GCancellable* cancellable_ = nullptr;  // cancels the calls in flight as this object goes
    guint timer_ = 0;

    bool pressPlay_ = false;
    std::optional<std::string> script_;  // the page script, read once at the start
    std::filesystem::path report_;
    bool scriptRunning_ = false;

    std::filesystem::path screenshots_;  // empty: none
    bool phaseReading_ = false;
    std::string lastPhase_;             // the phase seen at the previous tick
    std::string shooting_;              // the phase whose snapshot is being taken
    std::set<std::string> shot_;        // phases taken or being taken
};

}  // namespace Tav::Launcher

#else

namespace Tav::Launcher {

// Builds without tests take the news from the built-in feed.
[[nodiscard]] inline NewsFeedSettings TestNewsFeed(NewsFeedSettings builtIn) { return builtIn; }

}  // namespace Tav::Launcher

#endif

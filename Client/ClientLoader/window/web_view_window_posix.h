// GtkWebViewWindow: the launcher's only window on Linux, a GTK 3 window whose whole area is a
// WebKitGTK web view showing the launcher page (the Linux sibling of the Windows WebViewWindow).
//
// The page is served from the executable on the custom scheme of PageOrigin()
// (FinishPageRequest, page_resources_posix.h) and is the whole user interface. The window
// confines navigation to that origin, hands new-window links that pass IsAllowedExternalLink to
// the default browser, denies every permission, shows no context menu, no developer tools and
// keeps the zoom at 100 %. It is the page's bridge: a user script (page_bridge_posix.h) gives the
// page the `window.chrome.webview` object it was written for (postMessage and "message" events)
// on top of WebKit's script message handler, and PageBridge routes the texts. It drives the
// event loop: Wake() (any thread) and its one-shot timer call the pump on the GLib main loop.
//
// Lifetime: Create, StartWebView, then `gtk_main()` until the window is destroyed (by the player,
// by RequestClose or after a failure), which calls `gtk_main_quit()`. Afterwards FatalError and
// WebViewFailed tell how it ended: a fatal error text means exit code 1, a failed web view 5.
//
// Threads: everything on the UI thread (the thread running the GLib default main context),
// except Wake. Each callback into the window runs inside a guard (CallbackGuard,
// callback_guard.h): an escaping exception becomes the fatal error text and closes the window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/launcher_types.h"
#include "core/launcher_view.h"
#include "window/callback_guard.h"
#include "window/news_feed.h"
#include "window/page_bridge.h"
#include "window/page_resources.h"

namespace Tav::Launcher {

// The window's title and error box caption.
inline constexpr std::string_view kWindowTitle = "Halvoria";
// The Debian package that provides the web view, named in the install hint.
inline constexpr std::string_view kWebViewPackage = "libwebkit2gtk-4.1-0";

// The text of a web view failure: `message`, then the install hint naming the WebKitGTK package,
// then `detail` (what WebKit reported) in parentheses.
[[nodiscard]] std::string WebViewFailureText(std::string_view message, std::string_view detail);

// A modal GTK error box with the caption "Halvoria" over `owner` (may be null); the text on
// standard error when there is no display. Invalid UTF-8 in `text` is shown as U+FFFD.
void ShowErrorBox(GtkWindow* owner, std::string_view text);

// Answers the error box ShowErrorBox is waiting on, as the player's OK would; nothing when none is
// open. A stop signal uses it: a launcher told to end must not wait for a player's click.
void CloseErrorBox();

class GtkWebViewWindow {
public:
    using ActionHandler = PageBridge::ActionHandler;
    using MessageHandler = PageBridge::MessageHandler;
    // Runs the due work of the event loop; returns the delay until its next timer in
    // milliseconds, or nothing when no timer is armed.
    using Pump = std::function<std::optional<int64_t>()>;
    // Opens an allowed link outside the launcher; by default in the desktop's browser.
    using LinkOpener = std::function<void(const std::string& uri)>;

    // `pages` is not owned and must outlive the window. `playMode` shows no error box. `news`
    // runs on a detached thread per request and may outlive the window: it must hold what it
    // uses. Nothing is created yet.
    GtkWebViewWindow(std::span<const PageResource> pages, bool playMode, ActionHandler onAction,
                     Pump pump, MessageHandler onMessage, NewsFetcher news);
    // Destroys the window if it still exists; news still in flight are dropped.
    ~GtkWebViewWindow();
    GtkWebViewWindow(const GtkWebViewWindow&) = delete;
    GtkWebViewWindow& operator=(const GtkWebViewWindow&) = delete;

    // Creates and shows the empty window in the background colour: "Halvoria", 1100 x 680 (GTK
    // sizes are logical pixels, already scaled for the display), at least 760 x 480. Throws
    // std::runtime_error when there is no display (gtk_init_check is the caller's).
    void Create();

    // Creates the web view with its profile in `dataFolder` and loads the start page. Failures
    // that follow (a web process that cannot start, a start page that cannot load) are reported
    // once: the error box unless in play mode, WebViewFailed, and the window closes.
    void StartWebView(const std::filesystem::path& dataFolder);

    // Posts the view message to the page, or keeps it until the page sends "ready".
    void ShowView(const LauncherView& view);

    // Marks the window as closing (later failures are not reported) and destroys it soon, from
    // the main loop.
    void RequestClose();

    // Any thread: pump on the UI thread soon. The composition's wake handler of the event loop.
    void Wake();

    // Replaces the default browser (tests record the links instead).
    void SetLinkOpener(LinkOpener opener) { openLink_ = std::move(opener); }

    [[nodiscard]] const std::string& FatalError() const { return guard_.Error(); }
    [[nodiscard]] bool WebViewFailed() const { return webViewFailed_; }
    [[nodiscard]] bool Exists() const { return window_ != nullptr; }
    [[nodiscard]] GtkWindow* Window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    [[nodiscard]] WebKitWebView* WebView() const { return webView_; }

private:
    // The window as seen from other threads and the main loop's queued work. Work for the UI
    // thread waits in `tasks`; each queued idle source holds one of `keepAlive`, so the handle
    // lives until the last of them has run. `window` is cleared (UI thread) when the window
    // object goes, so that late work finds nothing to do.
    struct Handle {
        GtkWebViewWindow* window = nullptr;
        std::mutex mutex;
        std::deque<std::function<void(GtkWebViewWindow&)>> tasks;  // guarded by mutex
        std::vector<std::shared_ptr<Handle>> keepAlive;               // guarded by mutex
    };

    static void Later(const std::shared_ptr<Handle>& handle,
                      std::function<void(GtkWebViewWindow&)> task);
    static gboolean RunLater(gpointer handle);
    void ReportFailure(std::string_view message, std::string_view detail);
    void RunPump();
    void StartNews();
    void PostToPage(const std::string& json);
    void OpenIfAllowed(const char* uri);
    void ForgetWindow();

    static void OnDestroy(GtkWidget* widget, gpointer self);
    static gboolean OnTimer(gpointer self);
    static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer handle);
    static void OnScriptMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                gpointer self);
    static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action,
                               gpointer self);
    static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer self);
    static void OnWebProcessTerminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean OnPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer self);
    static gboolean OnContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
    static void OnZoomChanged(GObject* view, GParamSpec* property, gpointer self);

    std::span<const PageResource> pages_;
    bool playMode_;
    Pump pump_;
    NewsFetcher news_;
    LinkOpener openLink_;
    PageBridge bridge_;
    std::shared_ptr<Handle> handle_;
    // Marks the texts of the page's own bridge (random for each window).
    const std::string bridgeKey_;

    GtkWidget* window_ = nullptr;            // owned by GTK's toplevel list until destroyed
    WebKitWebView* webView_ = nullptr;       // a child of window_; null once it is destroyed
    WebKitWebContext* context_ = nullptr;    // one reference
    WebKitUserContentManager* content_ = nullptr;  // one reference
    guint timer_ = 0;
    bool pageCommitted_ = false;  // the start page has begun to show
    bool webViewFailed_ = false;
    bool closing_ = false;
    // Every callback into the window runs in it; a failure ends the run and closes the window.
    CallbackGuard guard_{[this] { RequestClose(); }};
};

}  // namespace Tav::Launcher

// WebViewWindow: the launcher's only window on Windows, a Win32 top-level window whose whole client
// area is a Microsoft Edge WebView2 control showing the launcher page (the Windows sibling of
// GtkWebViewWindow).
//
// The page is served from the executable's RCDATA resources under the private HTTPS origin of
// PageOrigin() (WebResourceRequested). The window confines navigation to that origin, hands
// new-window links that pass IsAllowedExternalLink to the default browser (ShellExecuteW) and
// never opens a window of WebView2's own, denies geolocation, and turns off the status bar, zoom,
// developer tools, context menus and the browser's accelerator keys. It is the page's bridge
// (PageBridge routes the texts) and drives the event loop: the wake message WM_APP + 1 (any
// thread) and its one-shot timer 1 call the pump.
//
// Lifetime: Create, StartWebView, then the thread's message loop until the window is destroyed
// (by the player, by RequestClose or after a failure), which posts the quit message. Afterwards
// FatalError and WebViewFailed tell how it ended: a fatal error text means exit code 1, a failed
// web view 5.
//
// Threads: everything on the UI thread, a single-threaded COM apartment, which is also where
// WebView2 calls every handler; other threads reach the window only by posting to it (the wake,
// the news result). Each callback into the window runs inside a guard (CallbackGuard,
// callback_guard.h): an escaping exception becomes the fatal error text and closes the window.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/launcher_view.h"
#include "window/callback_guard.h"
#include "window/news_feed.h"
#include "window/page_bridge.h"
#include "window/page_resources.h"

// The WebView2 interfaces the window holds (window/web_view2_sdk_win.h has them whole).
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2PermissionRequestedEventArgs;
struct ICoreWebView2WebMessageReceivedEventArgs;

namespace Tav::Launcher {

// The window's class name, and its title and error box caption.
inline constexpr std::wstring_view kWindowClassName = L"HalvoriaLauncherWindow";
inline constexpr std::wstring_view kWindowTitle = L"Halvoria";
// The private messages: the event loop's wake (any thread), and the news result, whose lparam
// owns a heap-allocated std::optional<std::string>.
inline constexpr UINT kWakeMessage = WM_APP + 1;
inline constexpr UINT kNewsMessage = WM_APP + 2;
// The failure texts of the web view.
inline constexpr std::string_view kRuntimeMissing = "The Microsoft Edge WebView2 Runtime is missing or could not start.";
inline constexpr std::string_view kPageNotCreated = "The launcher's page could not be created.";

// The text of a web view failure as the player reads it: `message`, the install hint with the
// runtime's public download address, and the code as "0x" and eight upper-case hex digits.
[[nodiscard]] std::string WebViewFailureText(std::string_view message, HRESULT code);

// False in a build without the WebView2 SDK, which has no window at all.
[[nodiscard]] bool WebViewWindowAvailable();

class WebViewWindow {
public:
    using ActionHandler = PageBridge::ActionHandler;
    using MessageHandler = PageBridge::MessageHandler;
    // Runs the due work of the event loop; returns the delay until its next timer in
    // milliseconds, or nothing when no timer is armed.
    using Pump = std::function<std::optional<int64_t>()>;
    // CreateCoreWebView2EnvironmentWithOptions: the loader's (LoadWebView2Loader) or a test
    // double's. Called once, on the UI thread, by StartWebView.
    using CreateEnvironment =
        std::function<HRESULT(PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)>;
    // Opens an allowed link outside the launcher; by default ShellExecuteW "open" owned by the
    // window, shown normally.
    using LinkOpener = std::function<void(HWND owner, const std::wstring& uri)>;
    // Runs `work` on a new detached thread; throws std::system_error when none can be started.
    using ThreadStarter = std::function<void(std::function<void()> work)>;
    // Shows the failure box (never called in play mode); by default MessageBoxW owned by the
    // window with the caption "Halvoria" and the error icon.
    using FailureBox = std::function<void(HWND owner, const std::wstring& text)>;

    // Told the text of a web view failure before the box shows it (the composition's log, so
    // that support reads what the player saw); none by default.
    using FailureLog = std::function<void(const std::string& text)>;

    // What touches the world, replaceable by tests. Empty members take the defaults.
    struct Services {
        CreateEnvironment createEnvironment;
        LinkOpener openLink;
        ThreadStarter startThread;
        FailureBox showFailure;
        FailureLog logFailure;
    };

    // `pages` is not owned and must outlive the window. `playMode` shows no box. `news` runs on a
    // detached thread per request and may outlive the window: it must hold what it uses. The
    // default environment function is the loader's beside the executable. Nothing is created yet.
    WebViewWindow(HINSTANCE instance, std::span<const PageResource> pages, bool playMode,
                  ActionHandler onAction, Pump pump, MessageHandler onMessage, NewsFetcher news,
                  Services services = {});
    // Closes the controller, destroys the window if it still exists and releases the web view,
    // controller and environment; news still in flight are dropped.
    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Registers the window class (once per process), creates the window at 1100 x 680 scaled by
    // the system DPI and shows it with `show`. Throws std::runtime_error with "Cannot register the
    // launcher window: " or "Cannot create the launcher window: " and the system's reason.
    void Create(int show);

    // Starts creating the WebView2 environment with its user data in `dataFolder` (made if
    // missing). A failure then or later is reported once: the box unless in play mode,
    // WebViewFailed, and the window closes.
    void StartWebView(const std::filesystem::path& dataFolder);

    // Posts the view message to the page, or keeps it until the page sends "ready".
    void ShowView(const LauncherView& view);

    // Marks the window as closing (later failures are not reported) and posts WM_CLOSE to it.
    void RequestClose();

    [[nodiscard]] const std::string& FatalError() const { return guard_.Error(); }
    [[nodiscard]] bool WebViewFailed() const { return webViewFailed_; }
    // The text of the web view's failure as the box shows it (WebViewFailureText); empty unless
    // WebViewFailed. The composition writes it to the log too, for support to read.
    [[nodiscard]] const std::string& FailureText() const { return failureText_; }
    [[nodiscard]] HWND Window() const { return window_; }
    [[nodiscard]] bool PageReady() const { return bridge_.PageReady(); }

    // The window procedure's work for one message (the static procedure hands messages here).
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

private:
    // The window as its handlers and its news thread see it: cleared when the window object goes,
    // so a late completion or a late news result finds nothing to do.
    struct Handle {
        WebViewWindow* window = nullptr;
    };

    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void ReportFailure(std::string_view message, HRESULT code);
    void RunPump();
    void StartNews();
    void PostNews(const std::optional<std::string>& body);
    void PostToPage(const std::string& json);
    void ResizeController();
    HRESULT OnEnvironmentCreated(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT OnControllerCreated(HRESULT result, ICoreWebView2Controller* controller);
    void ConfigureController(ICoreWebView2Controller* controller);
    void OnWebResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args);
    void OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
    void OnNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args);
    static void OnPermissionRequested(ICoreWebView2PermissionRequestedEventArgs* args);
    void OnWebMessageReceived(ICoreWebView2WebMessageReceivedEventArgs* args);

    HINSTANCE instance_;
    std::span<const PageResource> pages_;
    bool playMode_;
    Pump pump_;
    NewsFetcher news_;
    Services services_;
    PageBridge bridge_;
    std::shared_ptr<Handle> handle_;

    HWND window_ = nullptr;
    ICoreWebView2Environment* environment_ = nullptr;  // one reference each
    ICoreWebView2Controller* controller_ = nullptr;
    ICoreWebView2* webView_ = nullptr;
    bool webViewFailed_ = false;
    bool closing_ = false;
    // Every callback into the window runs in it; a failure ends the run and closes the window.
    CallbackGuard guard_{[this] { RequestClose(); }};
    std::string failureText_;
};

}  // namespace Tav::Launcher

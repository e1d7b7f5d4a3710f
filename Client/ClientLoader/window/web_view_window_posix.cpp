#include "window/web_view_window_posix.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/text.h"
#include "window/external_link.h"
#include "window/page_bridge_posix.h"
#include "window/page_resources_posix.h"

namespace Tav::Launcher {

namespace {

// The size of the window's content at 96 DPI; GTK scales logical pixels for the display itself.
constexpr int kInitialWidth = 1100;
constexpr int kInitialHeight = 680;
constexpr int kMinimumWidth = 760;
constexpr int kMinimumHeight = 480;
// The one-shot timer's bounds: GLib takes a guint, the event loop's delays are 64-bit.
constexpr int64_t kMinimumTimerMs = 10;
constexpr int64_t kMaximumTimerMs = INT_MAX;

constexpr char kBackgroundCss[] = "window { background-color: rgb(10, 14, 20); }";
constexpr GdkRGBA kBackground{10 / 255.0, 14 / 255.0, 20 / 255.0, 1.0};

// The error box ShowErrorBox is waiting on, if any (UI thread only).
GtkWidget* openErrorBox = nullptr;

constexpr std::string_view kPageFailed = "The launcher's page could not be created.";
constexpr std::string_view kPageStopped = "The launcher's page stopped unexpectedly.";

std::string ToUtf8(std::u16string_view text) {
    return WideToUtf8(text);
}

bool IsPageUri(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(ToUtf8(PageOrigin()));
}

// The only foreign origin the page may frame (the video player of the news panel): the
// Content-Security-Policy's frame-src keeps every other one out.
bool IsFrameSource(std::string_view uri) {
    const std::string_view policy = kContentSecurityPolicy;
    const std::size_t start = policy.find("frame-src ") + 10;
    const std::string_view origin = policy.substr(start, policy.find(';', start) - start);
    return uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/';
}

const char* TerminationText(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "web process crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "web process exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "web process terminated";
    }
    return "web process ended";
}

}  // namespace

std::string WebViewFailureText(std::string_view message, std::string_view detail) {
    std::string text(message);
    text += "\n\nInstall WebKitGTK (the package ";
    text += kWebViewPackage;
    text += ") and start the launcher again.\n\n(";
    text += detail;
    text += ")";
    return text;
}

void ShowErrorBox(GtkWindow* owner, std::string_view text) {
    const std::string shown = ReplaceInvalidUtf8(text);
    if (gdk_display_get_default() == nullptr) {
        std::fprintf(stderr, "%s\n", shown.c_str());
        return;
    }
    GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", shown.c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(kWindowTitle).c_str());
    GtkWidget* outer = std::exchange(openErrorBox, box);
    gtk_dialog_run(GTK_DIALOG(box));
    openErrorBox = outer;
    gtk_widget_destroy(box);
}

void CloseErrorBox() {
    if (openErrorBox != nullptr) gtk_dialog_response(GTK_DIALOG(openErrorBox), GTK_RESPONSE_CLOSE);
}

GtkWebViewWindow::GtkWebViewWindow(std::span<const PageResource> pages, bool playMode,
                                   ActionHandler onAction, Pump pump, MessageHandler onMessage,
                                   NewsFetcher news)
    : pages_(pages),
      playMode_(playMode),
      pump_(std::move(pump)),
      news_(std::move(news)),
      openLink_([](const std::string& uri) {
          // Like ShellExecute in the Windows launcher, a browser that does not start is not an
          // error of the launcher.
          g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
      }),
      bridge_(std::move(onAction), std::move(onMessage), [this] { StartNews(); }),
      handle_(std::make_shared<Handle>()),
      bridgeKey_(NewBridgeKey()) {
    handle_->window = this;
}

GtkWebViewWindow::~GtkWebViewWindow() {
    handle_->window = nullptr;
    if (window_ != nullptr) {
        GtkWidget* window = window_;
        ForgetWindow();
        gtk_widget_destroy(window);
    }
    if (content_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_, this);
        webkit_user_content_manager_unregister_script_message_handler(content_, kPageBridgeChannel);
        g_object_unref(content_);
    }
    if (context_ != nullptr) g_object_unref(context_);
}

void GtkWebViewWindow::Create() {
    if (window_ != nullptr) return;
    if (gdk_display_get_default() == nullptr) {
        throw std::runtime_error("Cannot create the launcher window: there is no display.");
    }
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), kInitialWidth, kInitialHeight);
    GdkGeometry minimum{};
    minimum.min_width = kMinimumWidth;
    minimum.min_height = kMinimumHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    // The window paints the page's background colour before the web view has a frame.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kBackgroundCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
    gtk_widget_show(window_);
}

void GtkWebViewWindow::StartWebView(const std::filesystem::path& dataFolder) {
    if (window_ == nullptr || webView_ != nullptr) return;
    const std::string data = dataFolder.string();
    const std::string cache = (dataFolder / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    // The scheme's handler may be called after the window object is gone (WebKit holds the
    // context): it reaches the window through the handle.
    const std::string origin = ToUtf8(PageOrigin());
    const std::string scheme = origin.substr(0, origin.find(':'));
    webkit_web_context_register_uri_scheme(
        context_, scheme.c_str(), OnSchemeRequest, new std::shared_ptr<Handle>(handle_),
        [](gpointer handle) { delete static_cast<std::shared_ptr<Handle>*>(handle); });

    content_ = webkit_user_content_manager_new();
    // Connect before registering, so that no message can arrive unheard.
    g_signal_connect(content_,
                     (std::string("script-message-received::") + kPageBridgeChannel).c_str(),
                     G_CALLBACK(OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content_, kPageBridgeChannel);
    const std::string pattern = origin + "*";
    const char* const allowed[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        PageBridgeScript(bridgeKey_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                            "user-content-manager", content_, "settings",
                                            settings, nullptr));
    g_object_unref(settings);
    webkit_web_view_set_background_color(webView_, &kBackground);

    g_signal_connect(webView_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(webView_, "create", G_CALLBACK(OnCreate), this);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated),
                     this);
    g_signal_connect(webView_, "permission-request", G_CALLBACK(OnPermissionRequest), this);
    g_signal_connect(webView_, "context-menu", G_CALLBACK(OnContextMenu), this);
    g_signal_connect(webView_, "notify::zoom-level", G_CALLBACK(OnZoomChanged), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webView_));
    gtk_widget_show(GTK_WIDGET(webView_));
    // The window was shown before the web view was in it, so GTK gave the focus to nobody: the
    // page would take no key (Tab, Enter on Play) until the player clicked into it.
    gtk_widget_grab_focus(GTK_WIDGET(webView_));
    bridge_.Attach([this](const std::string& json) { PostToPage(json); });
    webkit_web_view_load_uri(webView_, (origin + "index.html").c_str());
}

void GtkWebViewWindow::ShowView(const LauncherView& view) { bridge_.ShowView(view); }

void GtkWebViewWindow::RequestClose() {
    closing_ = true;
    if (window_ == nullptr) return;
    // Like a posted close message: the window goes once the current callback has returned.
    Later(handle_, [](GtkWebViewWindow& self) {
        if (self.window_ != nullptr) gtk_widget_destroy(self.window_);
    });
}

void GtkWebViewWindow::Wake() {
    Later(handle_, [](GtkWebViewWindow& self) { self.RunPump(); });
}

void GtkWebViewWindow::Later(const std::shared_ptr<Handle>& handle,
                             std::function<void(GtkWebViewWindow&)> task) {
    {
        // The hand-over goes through this mutex rather than only through GLib's queue, whose
        // locking thread checkers cannot see.
        const std::lock_guard lock(handle->mutex);
        handle->tasks.push_back(std::move(task));
        handle->keepAlive.push_back(handle);
    }
    // Default priority, not idle priority: idle work waits behind a loading page for hundreds
    // of milliseconds.
    g_idle_add_full(G_PRIORITY_DEFAULT, RunLater, handle.get(), nullptr);
}

gboolean GtkWebViewWindow::RunLater(gpointer data) {
    auto* handle = static_cast<Handle*>(data);
    std::shared_ptr<Handle> keepAlive;  // released last: it may be the handle's last reference
    std::function<void(GtkWebViewWindow&)> task;
    {
        const std::lock_guard lock(handle->mutex);
        keepAlive = std::move(handle->keepAlive.back());
        handle->keepAlive.pop_back();
        if (!handle->tasks.empty()) {
            task = std::move(handle->tasks.front());
            handle->tasks.pop_front();
        }
    }
    if (task && handle->window != nullptr) task(*handle->window);
    return G_SOURCE_REMOVE;
}

void GtkWebViewWindow::ReportFailure(std::string_view message, std::string_view detail) {
    if (closing_) return;
    webViewFailed_ = true;
    if (!playMode_) ShowErrorBox(Window(), WebViewFailureText(message, detail));
    RequestClose();
}

void GtkWebViewWindow::RunPump() {
    // Once the window is gone the run is over: a wake still queued (or the main loop of an error
    // box shown afterwards) must not drive the controller any more.
    if (window_ == nullptr) return;
    guard_.Run([&] {
        const std::optional<int64_t> delay = pump_ ? pump_() : std::nullopt;
        if (window_ == nullptr) return;
        if (timer_ != 0) {
            g_source_remove(timer_);
            timer_ = 0;
        }
        if (delay) {
            const auto ms = std::clamp(*delay, kMinimumTimerMs, kMaximumTimerMs);
            timer_ = g_timeout_add(static_cast<guint>(ms), OnTimer, this);
        }
    });
}

gboolean GtkWebViewWindow::OnTimer(gpointer self) {
    auto& window = *static_cast<GtkWebViewWindow*>(self);
    window.timer_ = 0;
    window.RunPump();
    return G_SOURCE_REMOVE;
}

void GtkWebViewWindow::StartNews() {
    try {
        std::thread([handle = handle_, fetch = news_] {
            std::optional<std::string> body;
            try {
                if (fetch) body = fetch();
            } catch (...) {
                // A fetch that throws delivered nothing; the page shows its "unavailable" state.
                body.reset();
            }
            Later(handle, [body = std::move(body)](GtkWebViewWindow& self) {
                self.guard_.Run([&] { self.bridge_.OnNews(body); });
            });
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the page still gets its answer.
        bridge_.OnNews(std::nullopt);
    }
}

void GtkWebViewWindow::PostToPage(const std::string& json) {
    if (webView_ != nullptr) DeliverToPage(webView_, json);
}

void GtkWebViewWindow::OpenIfAllowed(const char* uri) {
    if (uri != nullptr && IsAllowedExternalLink(uri) && openLink_) openLink_(uri);
}

void GtkWebViewWindow::ForgetWindow() {
    if (timer_ != 0) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    if (webView_ != nullptr) g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    webView_ = nullptr;
    window_ = nullptr;
    bridge_.Attach(nullptr);
}

void GtkWebViewWindow::OnDestroy(GtkWidget*, gpointer self) {
    static_cast<GtkWebViewWindow*>(self)->ForgetWindow();
    if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkWebViewWindow::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer handle) {
    GtkWebViewWindow* self = (*static_cast<std::shared_ptr<Handle>*>(handle))->window;
    if (self == nullptr) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The launcher is closing.");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    bool answered = false;
    self->guard_.Run([&] {
        FinishPageRequest(request, self->pages_);
        answered = true;
    });
    if (!answered) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The request failed.");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

void GtkWebViewWindow::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                       gpointer self) {
    auto& window = *static_cast<GtkWebViewWindow*>(self);
    window.guard_.Run([&] {
        // Only the launcher's own page speaks to it: its top frame's bridge marks every text
        // with the key; anything else (another frame, a page that is not the launcher's) is
        // dropped unheard.
        if (window.webView_ == nullptr || !IsPageUri(webkit_web_view_get_uri(window.webView_))) {
            return;
        }
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        const std::string posted = text != nullptr ? text : "";
        g_free(text);
        if (const std::optional<std::string_view> message = PageTextFromBridge(posted, window.bridgeKey_)) {
            window.bridge_.OnPageText(std::string(*message));
        }
    });
}

gboolean GtkWebViewWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
    auto& window = *static_cast<GtkWebViewWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    bool use = false;
    window.guard_.Run([&] {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // A link with a target: the browser may open it, the launcher never does.
            window.OpenIfAllowed(uri);
            return;
        }
        // This also decides for frames, without saying so: the video player's frame may load
        // its host; a top-level load of it is stopped in OnLoadChanged.
        use = IsPageUri(uri) || (uri != nullptr && IsFrameSource(uri));
    });
    if (use) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* GtkWebViewWindow::OnCreate(WebKitWebView*, WebKitNavigationAction* action,
                                      gpointer self) {
    auto& window = *static_cast<GtkWebViewWindow*>(self);
    window.guard_.Run([&] {
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        window.OpenIfAllowed(webkit_uri_request_get_uri(request));
    });
    return nullptr;  // never a window of the web view's own
}

void GtkWebViewWindow::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto& window = *static_cast<GtkWebViewWindow*>(self);
    window.guard_.Run([&] {
        if (event == WEBKIT_LOAD_FINISHED) return;
        if (IsPageUri(webkit_web_view_get_uri(view))) {
            if (event == WEBKIT_LOAD_COMMITTED) window.pageCommitted_ = true;
            return;
        }
        // The top level never leaves the page: a foreign load is stopped before it shows, and
        // one that got through anyway is replaced by the start page.
        if (event == WEBKIT_LOAD_COMMITTED) {
            webkit_web_view_load_uri(view, (ToUtf8(PageOrigin()) + "index.html").c_str());
        } else {
            webkit_web_view_stop_loading(view);
        }
    });
}

gboolean GtkWebViewWindow::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri,
                                        GError* error, gpointer self) {
    auto& window = *static_cast<GtkWebViewWindow*>(self);
    window.guard_.Run([&] {
        // Stopped or refused foreign loads fail too; only the page's own failure counts.
        if (!IsPageUri(uri) || error == nullptr) return;
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            return;
        }
        window.ReportFailure(kPageFailed, error->message);
    });
    return TRUE;  // no error page of WebKit's own
}

void GtkWebViewWindow::OnWebProcessTerminated(WebKitWebView*,
                                              WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
    auto& window = *static_cast<GtkWebViewWindow*>(self);
    window.guard_.Run([&] {
        // Before the page ever showed, the web view could not start; afterwards the page is
        // gone from under the player, which ends the launcher like any other fatal error.
        if (!window.pageCommitted_) {
            window.ReportFailure(kPageFailed, TerminationText(reason));
        } else if (!window.closing_) {
            window.guard_.Fail(std::string(kPageStopped));
        }
    });
}

gboolean GtkWebViewWindow::OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request,
                                               gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean GtkWebViewWindow::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                         WebKitHitTestResult*, gpointer) {
    return TRUE;
}

void GtkWebViewWindow::OnZoomChanged(GObject* view, GParamSpec*, gpointer) {
    // Ctrl and the wheel or a pinch would zoom the page; it is laid out for 100 %.
    if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0) {
        webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
    }
}

}  // namespace Tav::Launcher

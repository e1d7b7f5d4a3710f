#include "window/web_view_window_win.h"

#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/text.h"
#include "window/com_handler_win.h"
#include "window/external_link.h"
#include "window/page_resources_win.h"
#include "window/web_view2_loader_win.h"
#include "window/web_view2_sdk_win.h"

namespace Tav::Launcher {

namespace {

// The outer frame's size at 96 DPI, and the smallest one the player may drag it to.
constexpr int kInitialWidth = 1100;
constexpr int kInitialHeight = 680;
constexpr int kMinimumWidth = 760;
constexpr int kMinimumHeight = 480;
constexpr int kBaseDpi = 96;
// The page's background (#0a0e14) as the window's brush, caption and border.
constexpr COLORREF kBackground = RGB(10, 14, 20);
// The one-shot timer: at least 10 ms, and SetTimer takes at most the largest signed 32-bit count.
constexpr UINT_PTR kTimerId = 1;
constexpr int64_t kMinimumTimerMs = 10;
constexpr int64_t kMaximumTimerMs = INT_MAX;
// Where a player gets the runtime (Microsoft's public page of the WebView2 Runtime).
constexpr std::string_view kRuntimeDownload = "https://developer.microsoft.com/microsoft-edge/webview2/";

// "0x" and the code's eight upper-case hexadecimal digits.
std::string HexCode(HRESULT code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return hex;
}

std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::wstring WideFromUtf8(std::string_view text) { return Wide(Utf8ToWide(text)); }

// A text WebView2 allocated (CoTaskMemAlloc) for the caller, freed when this goes.
class CoTaskText {
public:
    CoTaskText() = default;
    ~CoTaskText() { ::CoTaskMemFree(text_); }
    CoTaskText(const CoTaskText&) = delete;
    CoTaskText& operator=(const CoTaskText&) = delete;
    LPWSTR* Put() { return &text_; }
    [[nodiscard]] std::u16string_view View() const {
        if (text_ == nullptr) return {};
        return std::u16string_view(reinterpret_cast<const char16_t*>(text_), std::char_traits<wchar_t>::length(text_));
    }

private:
    LPWSTR text_ = nullptr;
};

bool IsUnderPageOrigin(std::u16string_view uri) { return uri.starts_with(PageOrigin()); }

void OpenWithShell(HWND owner, const std::wstring& uri) {
    // Like any link the player opens, a browser that does not start is not the launcher's error.
    (void)::ShellExecuteW(owner, L"open", uri.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void StartDetached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

void ShowFailureBox(HWND owner, const std::wstring& text) {
    (void)::MessageBoxW(owner, text.c_str(), std::wstring(kWindowTitle).c_str(), MB_OK | MB_ICONERROR);
}

// The class is registered once per process and kept; later windows reuse it.
ATOM registeredClass = 0;

}  // namespace

std::string WebViewFailureText(std::string_view message, HRESULT code) {
    std::string text(message);
    text += "\n\nInstall it from ";
    text += kRuntimeDownload;
    text += " and start the launcher again.\n\n(";
    text += HexCode(code);
    text += ")";
    return text;
}

bool WebViewWindowAvailable() { return true; }

WebViewWindow::WebViewWindow(HINSTANCE instance, std::span<const PageResource> pages, bool playMode,
                             ActionHandler onAction, Pump pump, MessageHandler onMessage, NewsFetcher news,
                             Services services)
    : instance_(instance),
      pages_(pages),
      playMode_(playMode),
      pump_(std::move(pump)),
      news_(std::move(news)),
      services_(std::move(services)),
      bridge_(std::move(onAction), std::move(onMessage), [this] { StartNews(); }),
      handle_(std::make_shared<Handle>()) {
    handle_->window = this;
    if (!services_.createEnvironment) {
        services_.createEnvironment = LoaderCreateEnvironment(WebView2LoaderBesideExecutable());
    }
    if (!services_.openLink) services_.openLink = OpenWithShell;
    if (!services_.startThread) services_.startThread = StartDetached;
    if (!services_.showFailure) services_.showFailure = ShowFailureBox;
}

WebViewWindow::~WebViewWindow() {
    // Teardown: the handlers find no window from here on; the controller closes (the page goes),
    // then the window, then the references are released.
    handle_->window = nullptr;
    bridge_.Attach(nullptr);
    if (controller_ != nullptr) {
        (void)controller_->Close();
    }
    if (window_ != nullptr) {
        // Its destruction no longer reaches this object, so it posts no quit message into a
        // message loop that has already ended.
        const HWND window = std::exchange(window_, nullptr);
        ::KillTimer(window, kTimerId);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        ::DestroyWindow(window);
    }
    if (webView_ != nullptr) webView_->Release();
    if (controller_ != nullptr) controller_->Release();
    if (environment_ != nullptr) environment_->Release();
}

void WebViewWindow::Create(int show) {
    // 1. The class, once per process: the arrow cursor, icon 1 in both sizes, the page's colour
    //    as background.
    if (registeredClass == 0) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &WebViewWindow::WindowProcedure;
        windowClass.hInstance = instance_;
        windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hIcon = static_cast<HICON>(::LoadImageW(instance_, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                            ::GetSystemMetrics(SM_CXICON),
                                                            ::GetSystemMetrics(SM_CYICON), 0));
        windowClass.hIconSm = static_cast<HICON>(::LoadImageW(instance_, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                              ::GetSystemMetrics(SM_CXSMICON),
                                                              ::GetSystemMetrics(SM_CYSMICON), 0));
        windowClass.hbrBackground = ::CreateSolidBrush(kBackground);
        windowClass.lpszClassName = kWindowClassName.data();
        registeredClass = ::RegisterClassExW(&windowClass);
        if (registeredClass == 0) {
            throw std::runtime_error("Cannot register the launcher window: " +
                                     SystemErrorText(static_cast<int>(::GetLastError())));
        }
    }

    // 2. The window at the initial size for the system's DPI; WM_NCCREATE ties it to this object.
    const UINT dpi = ::GetDpiForSystem();
    const HWND window = ::CreateWindowExW(0, kWindowClassName.data(), kWindowTitle.data(), WS_OVERLAPPEDWINDOW,
                                          CW_USEDEFAULT, CW_USEDEFAULT, ::MulDiv(kInitialWidth, dpi, kBaseDpi),
                                          ::MulDiv(kInitialHeight, dpi, kBaseDpi), nullptr, nullptr, instance_,
                                          this);
    if (window == nullptr) {
        throw std::runtime_error("Cannot create the launcher window: " +
                                 SystemErrorText(static_cast<int>(::GetLastError())));
    }

    // 3. A dark caption and border in the page's colour; older systems refuse them, which is fine.
    const BOOL dark = TRUE;
    (void)::DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &dark, sizeof dark);
    const COLORREF colour = kBackground;
    (void)::DwmSetWindowAttribute(window, kDwmCaptionColor, &colour, sizeof colour);
    (void)::DwmSetWindowAttribute(window, kDwmBorderColor, &colour, sizeof colour);

    // 4. Shown, and painted in the background colour until the page paints.
    ::ShowWindow(window, show);
    ::UpdateWindow(window);
}

void WebViewWindow::StartWebView(const std::filesystem::path& dataFolder) {
    // The profile's folder; one that cannot be made fails the runtime's start, which says so.
    std::error_code ignored;
    std::filesystem::create_directories(dataFolder, ignored);
    const std::shared_ptr<Handle> handle = handle_;
    ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> completed(
        EnvironmentCompletedHandler::Make([handle](HRESULT result, ICoreWebView2Environment* environment) {
            if (WebViewWindow* self = handle->window) {
                self->guard_.Run([&] { (void)self->OnEnvironmentCreated(result, environment); });
            }
            return S_OK;
        }));
    HRESULT started = E_FAIL;
    guard_.Run([&] {
        started = services_.createEnvironment(nullptr, dataFolder.c_str(), nullptr, completed.Get());
    });
    if (FAILED(started) && guard_.Error().empty()) {
        ReportFailure(kRuntimeMissing, started);
    }
}

void WebViewWindow::ShowView(const LauncherView& view) { bridge_.ShowView(view); }

void WebViewWindow::RequestClose() {
    closing_ = true;
    if (window_ != nullptr) {
        ::PostMessageW(window_, WM_CLOSE, 0, 0);
    }
}

LRESULT CALLBACK WebViewWindow::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<WebViewWindow*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->window_ = window;
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    auto* self = reinterpret_cast<WebViewWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    return self->OnMessage(message, wParam, lParam);
}

LRESULT WebViewWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND window = window_;
    switch (message) {
        case WM_DESTROY:
            ::KillTimer(window, kTimerId);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            window_ = nullptr;
            ::PostQuitMessage(0);
            return 0;
        case WM_SIZE:
            guard_.Run([&] { ResizeController(); });
            return 0;
        case WM_GETMINMAXINFO: {
            const UINT dpi = window != nullptr ? ::GetDpiForWindow(window) : ::GetDpiForSystem();
            auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
            limits->ptMinTrackSize.x = ::MulDiv(kMinimumWidth, static_cast<int>(dpi), kBaseDpi);
            limits->ptMinTrackSize.y = ::MulDiv(kMinimumHeight, static_cast<int>(dpi), kBaseDpi);
            return 0;
        }
        case WM_TIMER:
            if (wParam != kTimerId) break;
            // A window timer repeats; this one is one-shot, and the pump sets it anew.
            ::KillTimer(window, kTimerId);
            RunPump();
            return 0;
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                           suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case kWakeMessage:
            RunPump();
            return 0;
        case kNewsMessage: {
            // The news thread handed over the result; it is freed here whatever happens.
            const std::unique_ptr<std::optional<std::string>> body(reinterpret_cast<std::optional<std::string>*>(lParam));
            guard_.Run([&] { PostNews(body ? *body : std::nullopt); });
            return 0;
        }
        default:
            break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void WebViewWindow::ReportFailure(std::string_view message, HRESULT code) {
    if (closing_) return;
    webViewFailed_ = true;
    failureText_ = WebViewFailureText(message, code);
    if (services_.logFailure) {
        services_.logFailure(failureText_);
    }
    if (!playMode_) {
        services_.showFailure(window_, WideFromUtf8(failureText_));
    }
    closing_ = true;
    if (window_ != nullptr) {
        ::PostMessageW(window_, WM_CLOSE, 0, 0);
    }
}

void WebViewWindow::RunPump() {
    // Once the window is gone the run is over: a wake still queued must not drive the controller.
    if (window_ == nullptr) return;
    guard_.Run([&] {
        const std::optional<int64_t> delay = pump_ ? pump_() : std::nullopt;
        if (window_ == nullptr) return;
        if (delay) {
            // SetTimer on an existing id replaces that timer.
            const auto ms = static_cast<UINT>(std::clamp(*delay, kMinimumTimerMs, kMaximumTimerMs));
            ::SetTimer(window_, kTimerId, ms, nullptr);
        } else {
            ::KillTimer(window_, kTimerId);
        }
    });
}

void WebViewWindow::StartNews() {
    // The thread holds only what it needs: the fetcher and the window's handle, which may be gone
    // by the time it posts (PostMessageW then fails and the thread frees the result itself).
    const HWND target = window_;
    try {
        services_.startThread([target, fetch = news_] {
            std::optional<std::string> body;
            try {
                if (fetch) body = fetch();
            } catch (...) {
                body.reset();  // a fetch that throws delivered nothing
            }
            auto* result = new std::optional<std::string>(std::move(body));
            if (target == nullptr ||
                !::PostMessageW(target, kNewsMessage, 0, reinterpret_cast<LPARAM>(result))) {
                delete result;
            }
        });
    } catch (const std::system_error&) {
        // No thread: the page still gets its answer, at once.
        PostNews(std::nullopt);
    }
}

void WebViewWindow::PostNews(const std::optional<std::string>& body) { bridge_.OnNews(body); }

void WebViewWindow::PostToPage(const std::string& json) {
    if (webView_ == nullptr) return;
    // The bridge posts options replies and news only as valid UTF-8; a view may carry bytes that
    // are not (an error text with a path from the disk): those are shown as U+FFFD rather than
    // the page missing the view.
    std::u16string wide = Utf8ToWide(json);
    if (wide.empty() && !json.empty()) wide = Utf8ToWide(ReplaceInvalidUtf8(json));
    if (wide.empty()) return;
    (void)webView_->PostWebMessageAsJson(reinterpret_cast<LPCWSTR>(wide.c_str()));
}

void WebViewWindow::ResizeController() {
    if (controller_ == nullptr || window_ == nullptr) return;
    RECT bounds{};
    ::GetClientRect(window_, &bounds);
    (void)controller_->put_Bounds(bounds);
}

HRESULT WebViewWindow::OnEnvironmentCreated(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || environment == nullptr) {
        ReportFailure(kRuntimeMissing, result);
        return S_OK;
    }
    if (environment_ != nullptr) environment_->Release();
    environment->AddRef();
    environment_ = environment;
    const std::shared_ptr<Handle> handle = handle_;
    ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> completed(
        ControllerCompletedHandler::Make([handle](HRESULT created, ICoreWebView2Controller* controller) {
            if (WebViewWindow* self = handle->window) {
                self->guard_.Run([&] { (void)self->OnControllerCreated(created, controller); });
            }
            return S_OK;
        }));
    const HRESULT started = environment_->CreateCoreWebView2Controller(window_, completed.Get());
    if (FAILED(started)) {
        ReportFailure(kPageNotCreated, started);
    }
    return S_OK;
}

HRESULT WebViewWindow::OnControllerCreated(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) {
        ReportFailure(kPageNotCreated, result);
        return S_OK;
    }
    ConfigureController(controller);
    return S_OK;
}

void WebViewWindow::ConfigureController(ICoreWebView2Controller* controller) {
    // 1. The controller and its web view, one reference each.
    if (controller_ != nullptr) controller_->Release();
    controller->AddRef();
    controller_ = controller;
    if (webView_ != nullptr) {
        webView_->Release();
        webView_ = nullptr;
    }
    const HRESULT got = controller_->get_CoreWebView2(&webView_);
    if (FAILED(got) || webView_ == nullptr) {
        ReportFailure(kPageNotCreated, FAILED(got) ? got : E_POINTER);
        return;
    }
    const std::shared_ptr<Handle> handle = handle_;

    // 2. No white flash before the page paints.
    ComRef<ICoreWebView2Controller> shared;
    shared.Share(controller_);
    if (const ComRef<ICoreWebView2Controller2> controller2 = shared.As<ICoreWebView2Controller2>()) {
        (void)controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 10, 14, 20});
    }

    // 3. The page fills the client area.
    ResizeController();

    // 4. No status bar, zoom, developer tools, context menus or browser keys.
    ComRef<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webView_->get_Settings(settings.Put())) && settings) {
        (void)settings->put_IsStatusBarEnabled(FALSE);
        (void)settings->put_IsZoomControlEnabled(FALSE);
        (void)settings->put_AreDevToolsEnabled(FALSE);
        (void)settings->put_AreDefaultContextMenusEnabled(FALSE);
        if (const ComRef<ICoreWebView2Settings3> settings3 = settings.As<ICoreWebView2Settings3>()) {
            (void)settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        }
    }

    // 5. Every request under the page origin is answered from the resources.
    EventRegistrationToken token{};
    (void)webView_->AddWebResourceRequestedFilter((Wide(PageOrigin()) + L"*").c_str(),
                                                  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    {
        ComRef<ICoreWebView2WebResourceRequestedEventHandler> handler(WebResourceRequestedHandler::Make(
            [handle](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                if (WebViewWindow* self = handle->window) self->guard_.Run([&] { self->OnWebResourceRequested(args); });
                return S_OK;
            }));
        (void)webView_->add_WebResourceRequested(handler.Get(), &token);
    }

    // 6. The page never navigates away.
    {
        ComRef<ICoreWebView2NavigationStartingEventHandler> handler(NavigationStartingHandler::Make(
            [handle](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                if (WebViewWindow* self = handle->window) self->guard_.Run([&] { self->OnNavigationStarting(args); });
                return S_OK;
            }));
        (void)webView_->add_NavigationStarting(handler.Get(), &token);
    }

    // 7. Links for a new window go to the browser when allowed; WebView2 never opens a window.
    {
        ComRef<ICoreWebView2NewWindowRequestedEventHandler> handler(NewWindowRequestedHandler::Make(
            [handle](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                if (WebViewWindow* self = handle->window) self->guard_.Run([&] { self->OnNewWindowRequested(args); });
                return S_OK;
            }));
        (void)webView_->add_NewWindowRequested(handler.Get(), &token);
    }

    // 8. No geolocation; other permissions keep WebView2's own handling.
    {
        ComRef<ICoreWebView2PermissionRequestedEventHandler> handler(PermissionRequestedHandler::Make(
            [handle](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                if (WebViewWindow* self = handle->window) self->guard_.Run([&] { OnPermissionRequested(args); });
                return S_OK;
            }));
        (void)webView_->add_PermissionRequested(handler.Get(), &token);
    }

    // 9. The bridge: the page's texts in, the launcher's messages out.
    {
        ComRef<ICoreWebView2WebMessageReceivedEventHandler> handler(WebMessageReceivedHandler::Make(
            [handle](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                if (WebViewWindow* self = handle->window) self->guard_.Run([&] { self->OnWebMessageReceived(args); });
                return S_OK;
            }));
        (void)webView_->add_WebMessageReceived(handler.Get(), &token);
    }
    bridge_.Attach([this](const std::string& json) { PostToPage(json); });

    // 10. The start page.
    (void)webView_->Navigate((Wide(PageOrigin()) + L"index.html").c_str());
}

void WebViewWindow::OnWebResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (args == nullptr || environment_ == nullptr) return;
    ComRef<ICoreWebView2WebResourceRequest> request;
    CoTaskText uri;
    if (FAILED(args->get_Request(request.Put())) || !request || FAILED(request->get_Uri(uri.Put()))) {
        throw std::runtime_error("The launcher's page asked for a file the launcher cannot read.");
    }
    const PageResponse answer = AnswerPageRequest(pages_, uri.View(), [](int id) { return PageResourceBytes(id); });
    ComRef<ICoreWebView2WebResourceResponse> response;
    HRESULT created = E_FAIL;
    if (answer.status == 200) {
        ComRef<IStream> stream(OpenPageStream(answer.body));
        if (!stream) {
            throw std::runtime_error("The launcher's page files cannot be read: no memory for a stream.");
        }
        created = environment_->CreateWebResourceResponse(stream.Get(), 200, L"OK",
                                                          WideFromUtf8(answer.headers).c_str(), response.Put());
    } else {
        created = environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.Put());
    }
    if (FAILED(created) || !response) {
        throw std::runtime_error("The launcher's page could not be answered (" + HexCode(created) + ")");
    }
    (void)args->put_Response(response.Get());
}

void WebViewWindow::OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
    if (args == nullptr) return;
    CoTaskText uri;
    (void)args->get_Uri(uri.Put());
    if (!IsUnderPageOrigin(uri.View())) {
        (void)args->put_Cancel(TRUE);
    }
}

void WebViewWindow::OnNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    if (args == nullptr) return;
    // Handled first, so that WebView2 opens no window of its own even if the browser fails.
    (void)args->put_Handled(TRUE);
    CoTaskText uri;
    (void)args->get_Uri(uri.Put());
    const std::string link = WideToUtf8(uri.View());
    if (!link.empty() && IsAllowedExternalLink(link)) {
        services_.openLink(window_, Wide(uri.View()));
    }
}

void WebViewWindow::OnPermissionRequested(ICoreWebView2PermissionRequestedEventArgs* args) {
    if (args == nullptr) return;
    COREWEBVIEW2_PERMISSION_KIND kind{};
    if (SUCCEEDED(args->get_PermissionKind(&kind)) && kind == COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION) {
        (void)args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
    }
}

void WebViewWindow::OnWebMessageReceived(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (args == nullptr) return;
    CoTaskText source;
    if (FAILED(args->get_Source(source.Put())) || !IsUnderPageOrigin(source.View())) return;
    CoTaskText text;
    if (FAILED(args->TryGetWebMessageAsString(text.Put()))) return;  // not a string
    bridge_.OnPageText(WideToUtf8(text.View()));
}

}  // namespace Tav::Launcher

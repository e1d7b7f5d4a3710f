// The launcher window in a Windows build without the WebView2 SDK (a machine where scripts/setup
// could not restore it): there is none. The composition asks WebViewWindowAvailable first and runs
// without a window; nothing here is ever shown.
#include <stdexcept>
#include <utility>

#include "window/web_view_window_win.h"

namespace Tav::Launcher {

std::string WebViewFailureText(std::string_view message, HRESULT) { return std::string(message); }

bool WebViewWindowAvailable() { return false; }

WebViewWindow::WebViewWindow(HINSTANCE instance, std::span<const PageResource> pages, bool playMode,
                             ActionHandler onAction, Pump pump, MessageHandler onMessage, NewsFetcher news,
                             Services services)
    : instance_(instance),
      pages_(pages),
      playMode_(playMode),
      pump_(std::move(pump)),
      news_(std::move(news)),
      services_(std::move(services)),
      bridge_(std::move(onAction), std::move(onMessage), {}),
      handle_(std::make_shared<Handle>()) {}

WebViewWindow::~WebViewWindow() = default;

void WebViewWindow::Create(int) {
    throw std::runtime_error("Cannot create the launcher window: this build of the launcher has no window.");
}

void WebViewWindow::StartWebView(const std::filesystem::path&) {}

void WebViewWindow::ShowView(const LauncherView& view) { bridge_.ShowView(view); }

void WebViewWindow::RequestClose() { closing_ = true; }

LRESULT WebViewWindow::OnMessage(UINT, WPARAM, LPARAM) { return 0; }

}  // namespace Tav::Launcher

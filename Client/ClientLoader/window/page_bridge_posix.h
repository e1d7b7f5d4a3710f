// The page's end of the bridge on WebKitGTK. The page was written for WebView2, which gives it
// `window.chrome.webview` itself; here a user script gives it the same object (postMessage and
// "message" events) on top of WebKit's script message handler, marks every text the page posts
// with the window's key, and takes the launcher's JSON texts through a hidden delivery hook.
// PageBridge (page_bridge.h) routes the texts; the window (web_view_window_posix.h) connects the
// two. Linux only: the Windows side has no such piece (its window talks to WebView2's own bridge).
//
// Threads: DeliverToPage on the UI thread; the rest any thread.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace Tav::Launcher {

// The script message handler that carries the page's postMessage (the user script names it).
inline constexpr char kPageBridgeChannel[] = "launcher";

// A new key for one window's bridge: 128 random bits from the kernel's generator as 32
// hexadecimal digits. Throws std::system_error when the generator fails.
[[nodiscard]] std::string NewBridgeKey();

// The user script that gives the page its `window.chrome.webview` object on top of WebKit's
// script message handler "launcher" (inject it at document start in the top frame). Every text
// the page posts reaches the handler behind `key`; only the top frame's script knows the key.
[[nodiscard]] std::string PageBridgeScript(std::string_view key);

// The page's text in what reached the message handler, when it carries `key`; nothing for a
// message that did not come through the bridge (another frame's).
[[nodiscard]] std::optional<std::string_view> PageTextFromBridge(std::string_view posted,
                                                                 std::string_view key);

// Posts one JSON text to the page in `view`: a "message" event whose data is the parsed value.
void DeliverToPage(WebKitWebView* view, const std::string& json);

}  // namespace Tav::Launcher

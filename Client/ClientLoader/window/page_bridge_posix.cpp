#include "window/page_bridge_posix.h"

#include <cerrno>
#include <cstddef>
#include <system_error>

#include <sys/random.h>

namespace Tav::Launcher {

namespace {

// The page was written for the WebView2 bridge. This gives it the same object on top of WebKit's
// message handler: postMessage sends a text (the launcher reads only texts), and the launcher's
// messages arrive as "message" events whose data is the parsed JSON. The delivery hook is not
// enumerable and cannot be replaced.
//
// WebKit offers the message handler to every frame and does not say which one posted, so the
// script marks what it sends with the window's key, which lives only in this closure in the top
// frame of the launcher's page: a foreign frame (the news video's) can reach the handler but
// cannot know the key.
constexpr char kBridgeScriptStart[] = R"JS((() => {
  const key = ")JS";
constexpr char kBridgeScriptEnd[] = R"JS(";
  const channel = window.webkit.messageHandlers.launcher;
  const target = new EventTarget();
  const webview = {
    postMessage: (message) => {
      if (typeof message === "string") channel.postMessage(key + message);
    },
    addEventListener: (type, listener, options) => target.addEventListener(type, listener, options),
    removeEventListener: (type, listener, options) =>
      target.removeEventListener(type, listener, options),
  };
  Object.defineProperty(webview, "__deliver", {
    value: (json) => target.dispatchEvent(new MessageEvent("message", { data: JSON.parse(json) })),
  });
  const chrome = Object.freeze({ webview: Object.freeze(webview) });
  Object.defineProperty(window, "chrome", { value: chrome });
})();)JS";

// Runs in the page with the launcher's JSON text as `message`: no escaping needed.
constexpr char kDeliverScript[] = "window.chrome.webview.__deliver(message);";

}  // namespace

std::string NewBridgeKey() {
    unsigned char bytes[16];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot make the key of the launcher's page");
        }
        filled += static_cast<size_t>(got);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char byte : bytes) {
        key += kDigits[byte >> 4];
        key += kDigits[byte & 15];
    }
    return key;
}

std::string PageBridgeScript(std::string_view key) {
    return kBridgeScriptStart + std::string(key) + kBridgeScriptEnd;
}

std::optional<std::string_view> PageTextFromBridge(std::string_view posted, std::string_view key) {
    if (!posted.starts_with(key)) return std::nullopt;
    return posted.substr(key.size());
}

void DeliverToPage(WebKitWebView* view, const std::string& json) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "message", "s", json.c_str());
    webkit_web_view_call_async_javascript_function(view, kDeliverScript, -1,
                                                   g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

}  // namespace Tav::Launcher

/*
 * Reads the current user's browser proxy settings through WinHTTP and turns them into the ordered
 * list of proxy configurations for a request. ReadBrowserProxySettings converts WinHTTP's UTF-16
 * strings to UTF-8 and frees them, ProxyConfigurationsFrom builds the list, and
 * ProxyConfigurationsOfUser chains the two.
 */
#include "http/proxy_configurations_win.h"

#include <windows.h>
#include <winhttp.h>

#include <string_view>

#include "core/text.h"

namespace Tav::Launcher {

namespace {

// A text that WinHTTP allocated for the caller: converted, then freed with GlobalFree as WinHTTP
// asks.
std::string TakeGlobalText(wchar_t* text) {
    // WinHTTP gives null for an absent setting, which becomes empty text.
    if (text == nullptr) return {};
    std::string out = WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
    ::GlobalFree(text);
    return out;
}

}  // namespace

std::vector<ProxyConfiguration> ProxyConfigurationsFrom(const std::optional<BrowserProxySettings>& settings) {
    // Direct comes first even when the settings cannot be read, so the list is never empty.
    std::vector<ProxyConfiguration> configurations{ProxyConfiguration{ProxyKind::Direct, {}, {}}};
    if (!settings) return configurations;
    if (!settings->proxy.empty()) {
        configurations.push_back(ProxyConfiguration{ProxyKind::Named, settings->proxy, settings->bypass});
    }
    if (settings->autoDetect || !settings->autoConfigUrl.empty()) {
        configurations.push_back(ProxyConfiguration{ProxyKind::Automatic, {}, {}});
    }
    return configurations;
}

std::optional<BrowserProxySettings> ReadBrowserProxySettings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    BrowserProxySettings settings;
    settings.autoDetect = config.fAutoDetect != FALSE;
    // Each string is freed inside TakeGlobalText whether it is empty or not, so every WinHTTP
    // allocation is released once.
    settings.autoConfigUrl = TakeGlobalText(config.lpszAutoConfigUrl);
    settings.proxy = TakeGlobalText(config.lpszProxy);
    settings.bypass = TakeGlobalText(config.lpszProxyBypass);
    return settings;
}

std::vector<ProxyConfiguration> ProxyConfigurationsOfUser() { return ProxyConfigurationsFrom(ReadBrowserProxySettings()); }

}  // namespace Tav::Launcher

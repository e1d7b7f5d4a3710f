// Where the proxy configurations of a request come from on Windows: the current user's browser
// proxy settings, as WinHTTP reads them (WinHttpGetIEProxyConfigForCurrentUser).
//
// On Windows a ProxyConfiguration maps onto WinHTTP's access types: Direct is
// WINHTTP_ACCESS_TYPE_DEFAULT_PROXY (WinHTTP's own setting, a direct connection unless an
// administrator configured one), Named is WINHTTP_ACCESS_TYPE_NAMED_PROXY with the proxy and
// bypass texts of the browser settings (WinHTTP's syntax, in UTF-8 here), and Automatic is
// WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, which lets WinHTTP discover the proxy (WPAD or the
// configuration script) for each URL.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/proxy_configurations.h"

namespace Tav::Launcher {

// The current user's browser proxy settings, in UTF-8.
struct BrowserProxySettings {
    // Automatic detection of the proxy is asked for.
    bool autoDetect = false;
    // The address of an automatic configuration script; empty when none.
    std::string autoConfigUrl;
    // The named proxy (e.g. "proxy:3128" or "http=a:80;https=b:443"); empty when none.
    std::string proxy;
    // The hosts reached without the proxy, as the settings list them; empty when none.
    std::string bypass;
};

// The ordered list for one request from `settings` (nothing when they could not be read):
//   1. always Direct;
//   2. Named with the settings' proxy and bypass, when the proxy is not empty;
//   3. Automatic, when the settings ask for detection or name a configuration script.
// Pure and thread-safe.
[[nodiscard]] std::vector<ProxyConfiguration> ProxyConfigurationsFrom(const std::optional<BrowserProxySettings>& settings);

// The current user's settings; nothing when they cannot be read. Thread-safe.
[[nodiscard]] std::optional<BrowserProxySettings> ReadBrowserProxySettings();

// ProxyConfigurationsFrom(ReadBrowserProxySettings()): read afresh for every request, so a change
// of the user's settings counts from the next download.
[[nodiscard]] std::vector<ProxyConfiguration> ProxyConfigurationsOfUser();

}  // namespace Tav::Launcher

// The proxy configurations one request tries, in order, and where they come from on Linux (Windows:
// proxy_configurations_win.h).
//
// Order: always a direct connection first; then the user's named proxy with its bypass list, when
// one is set; then automatic discovery, when the desktop's settings ask for it. The HTTP client
// starts with the configuration that last worked and tries each at most once per request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

enum class ProxyKind {
    // No proxy, whatever the environment says.
    Direct,
    // `proxy` names the proxy and `bypass` lists the hosts reached directly, in the platform's
    // syntax: on Linux curl's (e.g. "http://host:3128") and no_proxy's (names and domains
    // separated by ","); on Windows WinHTTP's (proxy_configurations_win.h).
    Named,
    // The proxy is discovered for each URL (automatic configuration script or discovery).
    Automatic,
};

struct ProxyConfiguration {
    ProxyKind kind = ProxyKind::Direct;
    std::string proxy;
    std::string bypass;

    friend bool operator==(const ProxyConfiguration&, const ProxyConfiguration&) = default;
};

// Reads one environment variable; nothing (nullptr) when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The configurations for a URL of `scheme` ("http" or "https"), lower case:
//   1. direct;
//   2. the named proxy of the standard environment: for https "https_proxy", then "all_proxy";
//      for http "http_proxy", then "all_proxy"; each in lower case before upper case; the first
//      non-empty one wins. "no_proxy" (or "NO_PROXY") is its bypass list. Without one there, the
//      GNOME desktop's manual proxy settings when the session is a GNOME one;
//   3. automatic discovery when the GNOME desktop's proxy mode is "auto" and libproxy is installed.
// The GNOME settings and libproxy are loaded at run time where present; a machine without them
// simply has fewer configurations. Thread-safe.
[[nodiscard]] std::vector<ProxyConfiguration> ProxyConfigurations(std::string_view scheme,
                                                                  const EnvironmentLookup& environment);

// The proxy that automatic discovery finds for `url`: curl's proxy syntax, or empty for a direct
// connection (also when libproxy is not installed). May take long (it may fetch a configuration
// script); called only when that configuration is tried. Thread-safe.
[[nodiscard]] std::string DiscoverProxy(std::string_view url);

}  // namespace Tav::Launcher

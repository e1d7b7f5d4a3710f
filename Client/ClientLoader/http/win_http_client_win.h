// WinHttpClient: the IHttpClient of Windows, on WinHTTP in synchronous mode.
//
// Every Get checks the URL against the policy twice (as passed, and the origin as WinHTTP's own
// URL cracker sees it), then tries the user's proxy configurations in turn
// (proxy_configurations_win.h), starting with the one that last brought a response, until one
// does. Redirects are never followed, no login is ever offered (the autologon policy is "high" and
// WinHTTP's authentication is disabled on every request, so no server or proxy, one found by
// automatic discovery included, receives the user's credentials), and TLS is always verified
// against the system's trust store; there is no switch to turn that off.
//
// Threads: one client serves every thread; each Get owns its WinHTTP handles, and the only shared
// mutable datum is the atomic last good index. A stop request closes the request handle from the
// thread that asks (through a stop callback) while the Get is inside a call on it, which makes a
// blocked send, receive or read return at once; otherwise it only marks the handle, and the Get
// closes it before its next call. So no call is made with a closed handle's value, which WinHTTP
// may already have given to another request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "http/proxy_configurations.h"

namespace Tav::Launcher {

class WinHttpClient final : public IHttpClient {
public:
    // The proxy configurations of one request; by default the user's (ProxyConfigurationsOfUser).
    using ProxySource = std::function<std::vector<ProxyConfiguration>()>;

    explicit WinHttpClient(HttpClientSettings settings);
    // For tests: takes the proxy configurations from `proxies` instead of the user's settings.
    WinHttpClient(HttpClientSettings settings, ProxySource proxies);
    WinHttpClient(const WinHttpClient&) = delete;
    WinHttpClient& operator=(const WinHttpClient&) = delete;

    [[nodiscard]] HttpResult Get(std::string_view url, uint64_t offset, const HttpBodyCallback& body,
                                 std::stop_token stop, std::optional<uint64_t> length = std::nullopt) override;

    // The index of the proxy configuration that last brought a response (0 at first).
    [[nodiscard]] std::size_t LastGoodProxyIndex() const { return lastGood_.load(); }

private:
    HttpClientSettings settings_;
    ProxySource proxies_;
    std::atomic<std::size_t> lastGood_{0};
};

// The sentence for a failed request: WinHTTP's error `code`, the secure-failure flags that
// WinHTTP reported for the handshake (`secureFailureFlags`, 0 when none) and the host of the URL.
[[nodiscard]] std::string DescribeWinHttpError(uint32_t code, uint32_t secureFailureFlags, std::string_view host);

// True for WinHTTP's errors that concern the secure connection: no other proxy configuration is
// tried after one of these, because every way leads to the same certificate.
[[nodiscard]] bool IsSecureWinHttpError(uint32_t code);

}  // namespace Tav::Launcher

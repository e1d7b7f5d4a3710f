// CurlHttpClient: the IHttpClient of this platform, on libcurl.
//
// Every Get checks the URL against the policy twice (as passed, and as curl's own URL parser sees
// its origin), then tries the proxy configurations in turn (proxy_configurations.h), starting with
// the one that last worked, until one brings a response head. Redirects are never followed and no
// login is ever offered. TLS is always verified, against the system's trust store, or against
// SSL_CERT_FILE / SSL_CERT_DIR when those are set (as OpenSSL's own tools do), so that a test
// environment can bring its own authority without root. There is no switch to turn it off.
//
// Threads: one client serves every thread. Each Get borrows a transfer (a curl multi handle with
// one easy handle) from the client's pool and gives it back afterwards, so a worker's next request
// reuses the open connection (keep-alive) instead of connecting again. Get waits in curl's multi
// poll; a stop request only sets a flag and wakes that poll (curl_multi_wakeup), so the stop
// callback never waits for the transfer, and a blocked connect, a stalled response or a slow body
// ends within a few milliseconds.
//
// Names are looked up by the client itself (host_lookup_posix.h), never by curl: curl would wait
// for its resolver thread at the end of a transfer, so a dead DNS server would hold a stop and the
// connect time-out for as long as the system's resolver tries. The connect time-out covers the
// lookup and the connect together.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/host_lookup_posix.h"
#include "http/http_client.h"
#include "http/proxy_configurations.h"

namespace Tav::Launcher {

class CurlHttpClient final : public IHttpClient {
public:
    // Reads the process environment (std::getenv) for proxies and the trust store.
    explicit CurlHttpClient(HttpClientSettings settings);
    // For tests: reads `environment` instead of the process environment.
    CurlHttpClient(HttpClientSettings settings, EnvironmentLookup environment);
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    [[nodiscard]] HttpResult Get(std::string_view url, uint64_t offset, const HttpBodyCallback& body,
                                 std::stop_token stop, std::optional<uint64_t> length = std::nullopt) override;

    // The index of the proxy configuration that last brought a response (0 at first).
    [[nodiscard]] std::size_t LastGoodProxyIndex() const { return lastGood_.load(); }

private:
    struct Transfer;
    struct Attempt;

    std::unique_ptr<Transfer> TakeTransfer();
    void ReturnTransfer(std::unique_ptr<Transfer> transfer);
    // Sets every option of one attempt on the transfer's easy handle.
    void Prepare(Transfer& transfer, Attempt& attempt, const ProxyConfiguration& proxy, std::string_view url) const;

    HttpClientSettings settings_;
    EnvironmentLookup environment_;
    // The trust store: empty members keep curl's default (the system's store).
    bool replaceTrustStore_ = false;
    std::string caFile_;
    std::string caDirectory_;
    std::atomic<std::size_t> lastGood_{0};
    HostLookups lookups_;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Transfer>> pool_;
};

// The sentence for a failed transfer: curl's result `code`, the X.509 verification result of the
// TLS handshake (`verifyResult`, 0 when none), and the host the URL names.
[[nodiscard]] std::string DescribeCurlError(int code, long verifyResult, std::string_view host);

// True for curl's results that concern the secure connection: no other proxy configuration is
// tried after one of these.
[[nodiscard]] bool IsSecureCurlError(int code);

// True for curl's results that mean the connection failed (HttpResult::connectionFailed): it
// could not be made, broke, stalled, or the secure handshake failed.
[[nodiscard]] bool IsConnectionCurlError(int code);

}  // namespace Tav::Launcher

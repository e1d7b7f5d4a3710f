#include "http/curl_http_client_posix.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/text.h"

namespace Tav::Launcher {

namespace {

constexpr const char* kUserAgent = "HalvoriaLauncher/1.0";
// One receive buffer per transfer; curl hands each block of it to the write callback, which
// passes it on to the body callback without a copy.
constexpr long kBufferSize = 65536;
// Curl's multi poll wakes at least this often even without activity; stop requests wake it at once.
constexpr int kPollMilliseconds = 1000;

void InitializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The status code of a status line ("HTTP/1.1 206 Partial Content"); 0 when it is unreadable.
uint32_t StatusOfLine(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    const std::string_view digits = line.substr(space + 1, 3);
    uint32_t status = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + static_cast<uint32_t>(c - '0');
    }
    return status;
}

// True when a Transfer-Encoding value names "chunked" (any letter case), which curl decodes: the
// body then ends with its last chunk, not with the connection.
bool ContainsChunked(std::string_view value) {
    constexpr std::string_view kChunked = "chunked";
    for (std::size_t i = 0; i + kChunked.size() <= value.size(); ++i) {
        if (StartsWithAsciiNoCase(value.substr(i), kChunked)) return true;
    }
    return false;
}

// The cracked URL, as curl's own parser sees it.
struct CrackedUrl {
    std::string scheme;
    std::string host;
    long port = 0;
};

std::optional<CrackedUrl> Crack(std::string_view url) {
    if (!IsValidUtf8(url) || url.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string text(value);
        curl_free(value);
        return text;
    };
    std::optional<std::string> scheme = part(CURLUPART_SCHEME);
    std::optional<std::string> host = part(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    for (char& c : *scheme) c = AsciiLower(c);
    if (*scheme != "http" && *scheme != "https") return std::nullopt;
    char* port = nullptr;
    long portNumber = *scheme == "https" ? 443 : 80;
    if (curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
        portNumber = std::strtol(port, nullptr, 10);
        curl_free(port);
    }
    return CrackedUrl{std::move(*scheme), std::move(*host), portNumber};
}

// A name that curl would resolve for one request, with the port it would connect to.
struct NameToResolve {
    std::string host;
    long port = 0;
    bool proxy = false;  // the proxy's own name (a failure to find it is the proxy's)
};

// The names curl resolves itself for `url` through `proxy` and `bypass`: the URL's host for a
// direct connection (also one past the proxy); the proxy's host otherwise, and the URL's host too
// for a SOCKS proxy that is handed addresses (socks4, socks5; not socks4a, socks5h). Numeric
// hosts are left out: curl resolves nothing for those. A proxy text this does not understand
// gives no name for the proxy, and curl then resolves it itself.
std::vector<NameToResolve> NamesCurlResolves(const CrackedUrl& url, const std::string& proxy,
                                             const std::string& bypass) {
    std::vector<NameToResolve> names;
    const auto add = [&](std::string host, long port, bool isProxy) {
        if (!IsNumericHost(host)) names.push_back(NameToResolve{std::move(host), port, isProxy});
    };
    if (proxy.empty() || (!IsNumericHost(url.host) && BypassesProxy(url.host, bypass))) {
        add(url.host, url.port, false);
        return names;
    }
    // Curl reads a proxy without a scheme as an http one; its default port is 1080 (443 for an
    // https proxy).
    const std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return names;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    std::string schemeText;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
        schemeText = scheme;
        for (char& c : schemeText) c = AsciiLower(c);
    }
    long portNumber = schemeText == "https" ? 443 : 1080;
    if (curl_url_get(handle.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
        portNumber = std::strtol(port, nullptr, 10);
    }
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0') {
        add(host, portNumber, true);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    if (schemeText == "socks" || schemeText == "socks4" || schemeText == "socks5") {
        add(url.host, url.port, false);
    }
    return names;
}

// Records that the server sent anything at all on the secure connection (a record, an alert):
// OpenSSL calls this for every message read or written during and after the handshake. `arg` is
// the transfer's flag, which outlives every connection the transfer keeps open.
void NoteTlsMessage(int writing, int, int, const void*, size_t, SSL*, void* arg) {
    if (writing == 0 && arg != nullptr) *static_cast<bool*>(arg) = true;
}

CURLcode WatchTlsHandshake(CURL*, void* context, void* flag) {
    SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(context), NoteTlsMessage);
    SSL_CTX_set_msg_callback_arg(static_cast<SSL_CTX*>(context), flag);
    return CURLE_OK;
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, SlistFree>;

const char* StandardEnvironment(const char* name) { return std::getenv(name); }

}  // namespace

struct CurlHttpClient::Transfer {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    // Set when the server of a secure connection of this transfer sent anything; cleared before
    // each attempt. A handshake that failed before the server said a word was cut off on the
    // way (a reset, as filtering firewalls do): a connection failure, not a certificate one.
    bool serverSpokeTls = false;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};

// What one try of one proxy configuration learns; the callbacks run on the calling thread inside
// curl_multi_perform.
struct CurlHttpClient::Attempt {
    std::string_view url;
    std::string_view host;
    uint64_t offset = 0;
    bool rangeRequested = false;
    const HttpBodyCallback* body = nullptr;
    const std::atomic<bool>* stopRequested = nullptr;

    // The head being read; a new status line (after a 1xx answer) starts it again.
    uint32_t status = 0;
    bool http1 = true;
    std::optional<uint64_t> contentLength;
    std::optional<std::string> contentRange;
    int contentLengthHeaders = 0;
    int contentRangeHeaders = 0;
    bool chunked = false;
    // The final head has arrived: the request reached a server.
    bool headDone = false;
    HttpResponseHead head;
    // A head that ends the request (401, 403, 3xx, other status, wrong range).
    std::optional<HttpResult> verdict;
    bool callbackStopped = false;
    uint64_t received = 0;

    static size_t OnHeader(char* data, size_t size, size_t count, void* context) {
        auto& attempt = *static_cast<Attempt*>(context);
        const std::size_t bytes = size * count;
        const std::string_view line(data, bytes);
        // Trailers of a chunked body come after the head: they change nothing of it.
        if (attempt.headDone) return bytes;
        if (line.starts_with("HTTP/")) {
            attempt.status = StatusOfLine(line);
            attempt.http1 = line.starts_with("HTTP/1.");
            attempt.contentLength.reset();
            attempt.contentRange.reset();
            attempt.contentLengthHeaders = 0;
            attempt.contentRangeHeaders = 0;
            attempt.chunked = false;
        } else if (line == "\r\n" || line == "\n") {
            if (attempt.status >= 100 && attempt.status <= 199) return bytes;  // an interim answer
            attempt.headDone = true;
            const bool full = attempt.status == 200 || attempt.status == 206;
            attempt.head = HttpResponseHead{attempt.status, attempt.status == 206,
                                            full ? attempt.contentLength : std::nullopt};
            // HTTP/1 without a length or chunks: the body ends wherever the connection ends.
            // HTTP/2 and later frame every body.
            attempt.head.closeDelimited = full && attempt.http1 && attempt.contentLengthHeaders == 0 && !attempt.chunked;
            std::string_view duplicated;
            if (attempt.contentLengthHeaders > 1) duplicated = "Content-Length";
            if (attempt.contentRangeHeaders > 1) duplicated = "Content-Range";
            attempt.verdict = JudgeResponseHead(attempt.host, attempt.url, attempt.head,
                                                attempt.contentRange ? std::optional<std::string_view>(*attempt.contentRange)
                                                                     : std::nullopt,
                                                attempt.offset, attempt.rangeRequested, duplicated);
            if (attempt.verdict) return 0;  // ends the transfer before any body byte
        } else if (StartsWithAsciiNoCase(line, "content-length:")) {
            ++attempt.contentLengthHeaders;
            attempt.contentLength = ParseDecimalU64(Trim(line.substr(15)));
        } else if (StartsWithAsciiNoCase(line, "content-range:")) {
            ++attempt.contentRangeHeaders;
            attempt.contentRange = std::string(Trim(line.substr(14)));
        } else if (StartsWithAsciiNoCase(line, "transfer-encoding:")) {
            attempt.chunked = attempt.chunked || ContainsChunked(line.substr(18));
        }
        return bytes;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* context) {
        auto& attempt = *static_cast<Attempt*>(context);
        const std::size_t bytes = size * count;
        if (!attempt.headDone || attempt.verdict || attempt.stopRequested->load()) return 0;
        if (bytes == 0) return 0;
        attempt.received += bytes;
        if (!(*attempt.body)(attempt.head, std::span<const char>(data, bytes))) {
            attempt.callbackStopped = true;
            return 0;
        }
        return bytes;
    }
};

CurlHttpClient::CurlHttpClient(HttpClientSettings settings) : CurlHttpClient(std::move(settings), StandardEnvironment) {}

CurlHttpClient::CurlHttpClient(HttpClientSettings settings, EnvironmentLookup environment)
    : settings_(std::move(settings)), environment_(std::move(environment)) {
    InitializeCurlOnce();
    if (!settings_.isUrlAllowed) {
        settings_.isUrlAllowed = [any = settings_.allowHttpToAnyHost](std::string_view url) {
            return IsDownloadUrlAllowed(url, any);
        };
    }
    // Like OpenSSL's own tools: either variable, when set, replaces the system's trust store.
    const char* file = environment_("SSL_CERT_FILE");
    const char* directory = environment_("SSL_CERT_DIR");
    caFile_ = file != nullptr ? file : "";
    caDirectory_ = directory != nullptr ? directory : "";
    replaceTrustStore_ = !caFile_.empty() || !caDirectory_.empty();
}

CurlHttpClient::~CurlHttpClient() = default;

std::unique_ptr<CurlHttpClient::Transfer> CurlHttpClient::TakeTransfer() {
    {
        std::lock_guard lock(poolMutex_);
        if (!pool_.empty()) {
            std::unique_ptr<Transfer> transfer = std::move(pool_.back());
            pool_.pop_back();
            return transfer;
        }
    }
    auto transfer = std::make_unique<Transfer>();
    if (transfer->multi == nullptr || transfer->easy == nullptr) return nullptr;
    return transfer;
}

void CurlHttpClient::ReturnTransfer(std::unique_ptr<Transfer> transfer) {
    std::lock_guard lock(poolMutex_);
    pool_.push_back(std::move(transfer));
}

void CurlHttpClient::Prepare(Transfer& transfer, Attempt& attempt, const ProxyConfiguration& proxy,
                             std::string_view url) const {
    CURL* easy = transfer.easy;
    curl_easy_reset(easy);
    const std::string urlText(url);
    curl_easy_setopt(easy, CURLOPT_URL, urlText.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (replaceTrustStore_) {
        // A null value turns curl's built-in default off, so only the given store counts.
        const char* file = caFile_.empty() ? nullptr : caFile_.c_str();
        const char* directory = caDirectory_.empty() ? nullptr : caDirectory_.c_str();
        curl_easy_setopt(easy, CURLOPT_CAINFO, file);
        curl_easy_setopt(easy, CURLOPT_CAPATH, directory);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, directory);
    }
    // The connect time-out is set per attempt, after the names were looked up (Get).
    // "No byte for the transfer time-out" is curl's low-speed check at 1 byte per second, which
    // counts whole seconds.
    const long transferSeconds = std::max<long>(1, static_cast<long>((settings_.transferTimeout.count() + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, transferSeconds);
    // An empty proxy or bypass text is curl's way to say "none", whatever the environment says.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.bypass.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    transfer.serverSpokeTls = false;
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &WatchTlsHandshake);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer.serverSpokeTls);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Attempt::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &attempt);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Attempt::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &attempt);
}

HttpResult CurlHttpClient::Get(std::string_view url, uint64_t offset, const HttpBodyCallback& body,
                               std::stop_token stop, std::optional<uint64_t> length) {
    // 1-3. Admission, as passed and as curl's parser sees the origin; then the cracked form.
    const std::optional<CrackedUrl> cracked = Crack(url);
    const bool allowed = settings_.isUrlAllowed(url) &&
                         (!cracked || settings_.isUrlAllowed(OriginUrl(cracked->scheme, cracked->host)));
    if (!allowed) {
        return HttpResult{HttpOutcome::Refused, {}, RefusedUrlMessage(url)};
    }
    if (!cracked) {
        return HttpResult{HttpOutcome::Failed, {}, DisplayUrl(url) + " is not a download address."};
    }
    const std::string& host = cracked->host;

    std::unique_ptr<Transfer> transfer = TakeTransfer();
    if (!transfer) {
        return HttpResult{HttpOutcome::Failed, {}, DescribeCurlError(CURLE_OUT_OF_MEMORY, 0, host)};
    }
    HttpResult result;
    {
        // The stop callback only raises the flag and wakes the poll: it never waits for curl.
        std::atomic<bool> stopRequested{false};
        CURLM* multi = transfer->multi;
        std::stop_callback wake(stop, [&stopRequested, multi] {
            stopRequested.store(true);
            curl_multi_wakeup(multi);
        });

        // 4. The proxy configurations in rotation from the last good one, each at most once.
        const std::vector<ProxyConfiguration> configurations = ProxyConfigurations(cracked->scheme, environment_);
        const std::size_t count = configurations.size();
        std::size_t index = lastGood_.load();
        if (index >= count) index = 0;
        const std::string range = RangeHeaderValue(offset, length);
        int lastError = CURLE_COULDNT_CONNECT;
        long lastVerify = 0;
        bool finished = false;
        for (std::size_t tried = 0; tried < count && !finished; ++tried, index = (index + 1) % count) {
            if (stopRequested.load()) {
                result = HttpResult{HttpOutcome::Stopped, {}, {}};
                finished = true;
                break;
            }
            ProxyConfiguration configuration = configurations[index];
            if (configuration.kind == ProxyKind::Automatic) {
                configuration.proxy = DiscoverProxy(url);
                if (configuration.proxy.empty()) continue;  // discovery says direct: tried first already
            }
            Attempt attempt;
            attempt.url = url;
            attempt.host = host;
            attempt.offset = offset;
            attempt.rangeRequested = !range.empty();
            attempt.body = &body;
            attempt.stopRequested = &stopRequested;
            Prepare(*transfer, attempt, configuration, url);
            if (!range.empty()) curl_easy_setopt(transfer->easy, CURLOPT_RANGE, range.c_str() + 6);  // after "bytes="

            // The names this configuration needs, looked up by the client (host_lookup_posix.h)
            // within the connect time-out, which then covers what is left for connecting.
            const auto deadline = std::chrono::steady_clock::now() + settings_.connectTimeout;
            CURLcode code = CURLE_OK;
            CurlList resolve;
            for (const NameToResolve& name : NamesCurlResolves(*cracked, configuration.proxy, configuration.bypass)) {
                const LookupAnswer answer = lookups_.LookUp(name.host, deadline, stop);
                if (answer.status == LookupStatus::Found) {
                    std::string entry = name.host + ":" + std::to_string(name.port) + ":";
                    for (std::size_t i = 0; i < answer.addresses.size(); ++i) {
                        entry += (i > 0 ? "," : "") + answer.addresses[i];
                    }
                    curl_slist* longer = curl_slist_append(resolve.get(), entry.c_str());
                    if (longer != nullptr) {
                        (void)resolve.release();
                        resolve.reset(longer);
                    }
                } else if (answer.status == LookupStatus::NotFound) {
                    code = name.proxy ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST;
                } else if (answer.status == LookupStatus::TimedOut) {
                    code = CURLE_OPERATION_TIMEDOUT;
                } else if (answer.status == LookupStatus::Stopped) {
                    stopRequested.store(true);
                    code = CURLE_ABORTED_BY_CALLBACK;
                }
                if (code != CURLE_OK) break;
            }
            curl_easy_setopt(transfer->easy, CURLOPT_RESOLVE, resolve.get());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            curl_easy_setopt(transfer->easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));

            if (code != CURLE_OK) {
                // Not found or not in time: this configuration failed before reaching a server.
            } else if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
                code = CURLE_OUT_OF_MEMORY;
            } else {
                int running = 1;
                while (running > 0 && !stopRequested.load()) {
                    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
                    if (running > 0 && !stopRequested.load()) {
                        curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
                    }
                }
                code = running > 0 ? CURLE_ABORTED_BY_CALLBACK : CURLE_OK;
                int queued = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == transfer->easy) {
                        code = message->data.result;
                    }
                }
                curl_multi_remove_handle(multi, transfer->easy);
            }

            if (attempt.headDone) {
                // 5-8. A server answered through this configuration: it is the one to start with.
                lastGood_.store(index);
                finished = true;
                if (attempt.verdict) {
                    result = std::move(*attempt.verdict);
                } else if (attempt.callbackStopped || stopRequested.load()) {
                    result = HttpResult{HttpOutcome::Stopped, attempt.head, {}};
                } else if ((code == CURLE_OK || code == CURLE_PARTIAL_FILE) && attempt.head.contentLength &&
                           attempt.received != *attempt.head.contentLength) {
                    result = HttpResult{HttpOutcome::Failed, attempt.head, LostPartWayMessage(host), true};
                } else if (code == CURLE_OK) {
                    result = HttpResult{HttpOutcome::Ok, attempt.head, {}};
                } else {
                    long verify = 0;
                    curl_easy_getinfo(transfer->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
                    result = HttpResult{HttpOutcome::Failed, attempt.head, DescribeCurlError(code, verify, host),
                                        IsConnectionCurlError(code)};
                }
                break;
            }
            if (stopRequested.load()) {
                result = HttpResult{HttpOutcome::Stopped, {}, {}};
                finished = true;
                break;
            }
            if (code == CURLE_SSL_CONNECT_ERROR && !transfer->serverSpokeTls) {
                // Cut off before the server answered the handshake at all: the way there failed,
                // and another configuration may take another way.
                code = CURLE_RECV_ERROR;
            }
            lastError = code;
            lastVerify = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_SSL_VERIFYRESULT, &lastVerify);
            if (IsSecureCurlError(code)) break;  // another proxy would meet the same certificate
        }
        if (!finished) {
            result = HttpResult{HttpOutcome::Failed, {}, DescribeCurlError(lastError, lastVerify, host),
                                IsConnectionCurlError(lastError)};
        }
    }
    ReturnTransfer(std::move(transfer));
    return result;
}

bool IsSecureCurlError(int code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

bool IsConnectionCurlError(int code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR:
        case CURLE_PROXY:
            return true;
        default:
            return IsSecureCurlError(code);
    }
}

std::string DescribeCurlError(int code, long verifyResult, std::string_view host) {
    const std::string hostText(host);
    if (IsSecureCurlError(code)) {
        std::string reason = "the secure handshake failed";
        switch (verifyResult) {
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                reason = "its certificate is for another name";
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
                reason = "its certificate has expired or is not yet valid";
                break;
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_INVALID_CA:
            case X509_V_ERR_CERT_UNTRUSTED:
                reason = "its certificate is not from a trusted authority";
                break;
            case X509_V_ERR_CERT_REVOKED:
                reason = "its certificate has been revoked";
                break;
            case X509_V_OK:
            case X509_V_ERR_UNSPECIFIED:
                // A handshake whose chain verified (or was not yet judged) that still failed the
                // peer check: curl's own host-name check, made right after the handshake and
                // before the chain's result is recorded, found another name in the certificate.
                if (code == CURLE_PEER_FAILED_VERIFICATION) reason = "its certificate is for another name";
                break;
            default:
                break;
        }
        return "The secure connection to " + hostText + " failed: " + reason + ".";
    }
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Cannot reach " + hostText + ". Check the internet connection.";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Cannot find " + hostText + ". Check the internet connection.";
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return "The connection to " + hostText + " was lost.";
        default:
            return "Downloading from " + hostText + " failed (curl error " + std::to_string(code) + ").";
    }
}

}  // namespace Tav::Launcher

#include "http/curl_http_client_posix.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <curl/curl.h>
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

// The cracked URL, as curl's own parser sees it.
struct CrackedUrl {
    std::string scheme;
    std::string host;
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
    return CrackedUrl{std::move(*scheme), std::move(*host)};
}

const char* StandardEnvironment(const char* name) { return std::getenv(name); }

}  // namespace

struct CurlHttpClient::Transfer {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();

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
    const HttpBodyCallback* body = nullptr;
    const std::atomic<bool>* stopRequested = nullptr;

    // The head being read; a new status line (after a 1xx answer) starts it again.
    uint32_t status = 0;
    std::optional<uint64_t> contentLength;
    std::optional<std::string> contentRange;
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
        if (line.starts_with("HTTP/")) {
            attempt.status = StatusOfLine(line);
            attempt.contentLength.reset();
            attempt.contentRange.reset();
        } else if (line == "\r\n" || line == "\n") {
            if (attempt.status >= 100 && attempt.status <= 199) return bytes;  // an interim answer
            attempt.headDone = true;
            const bool full = attempt.status == 200 || attempt.status == 206;
            attempt.head = HttpResponseHead{attempt.status, attempt.status == 206,
                                            full ? attempt.contentLength : std::nullopt};
            attempt.verdict = JudgeResponseHead(attempt.host, attempt.url, attempt.head,
                                                attempt.contentRange ? std::optional<std::string_view>(*attempt.contentRange)
                                                                     : std::nullopt,
                                                attempt.offset);
            if (attempt.verdict) return 0;  // ends the transfer before any body byte
        } else if (StartsWithAsciiNoCase(line, "content-length:")) {
            attempt.contentLength = ParseDecimalU64(Trim(line.substr(15)));
        } else if (StartsWithAsciiNoCase(line, "content-range:")) {
            attempt.contentRange = std::string(Trim(line.substr(14)));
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
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
    // "No byte for the transfer time-out" is curl's low-speed check at 1 byte per second, which
    // counts whole seconds.
    const long transferSeconds = std::max<long>(1, static_cast<long>((settings_.transferTimeout.count() + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, transferSeconds);
    // An empty proxy or bypass text is curl's way to say "none", whatever the environment says.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.bypass.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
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
            attempt.body = &body;
            attempt.stopRequested = &stopRequested;
            Prepare(*transfer, attempt, configuration, url);
            if (!range.empty()) curl_easy_setopt(transfer->easy, CURLOPT_RANGE, range.c_str() + 6);  // after "bytes="

            CURLcode code = CURLE_OK;
            if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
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
                    result = HttpResult{HttpOutcome::Failed, attempt.head, LostPartWayMessage(host)};
                } else if (code == CURLE_OK) {
                    result = HttpResult{HttpOutcome::Ok, attempt.head, {}};
                } else {
                    long verify = 0;
                    curl_easy_getinfo(transfer->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
                    result = HttpResult{HttpOutcome::Failed, attempt.head, DescribeCurlError(code, verify, host)};
                }
                break;
            }
            if (stopRequested.load()) {
                result = HttpResult{HttpOutcome::Stopped, {}, {}};
                finished = true;
                break;
            }
            lastError = code;
            lastVerify = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_SSL_VERIFYRESULT, &lastVerify);
            if (IsSecureCurlError(code)) break;  // another proxy would meet the same certificate
        }
        if (!finished) {
            result = HttpResult{HttpOutcome::Failed, {}, DescribeCurlError(lastError, lastVerify, host)};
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

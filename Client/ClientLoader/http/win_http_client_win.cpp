#include "http/win_http_client_win.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <utility>

#include "core/text.h"
#include "http/proxy_configurations_win.h"

namespace Tav::Launcher {

namespace {

constexpr const wchar_t* kUserAgent = L"HalvoriaLauncher/1.0";
// One read buffer per Get; each block of it goes to the body callback without a copy.
constexpr DWORD kBufferSize = 65536;
// The Content-Range header is read into a buffer of this many bytes with its terminator; a longer
// one is not a range the launcher asked for.
constexpr DWORD kContentRangeBufferBytes = 256;

// WinHTTP's error codes that the client tells apart (winhttp.h: WINHTTP_ERROR_BASE + n).
constexpr uint32_t kTimeout = 12002;
constexpr uint32_t kNameNotResolved = 12007;
constexpr uint32_t kCannotConnect = 12029;
constexpr uint32_t kConnectionError = 12030;
constexpr uint32_t kSecureFailure = 12175;
constexpr uint32_t kCertDateInvalid = 12037;
constexpr uint32_t kCertNameInvalid = 12038;
constexpr uint32_t kInvalidCa = 12045;
constexpr uint32_t kRevocationFailed = 12057;
constexpr uint32_t kSecureChannelError = 12157;
constexpr uint32_t kInvalidCertificate = 12169;
constexpr uint32_t kCertRevoked = 12170;
constexpr uint32_t kWrongUsage = 12179;

// The secure-failure flags of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE that name a reason.
constexpr uint32_t kFlagRevoked = 0x4;
constexpr uint32_t kFlagInvalidCa = 0x8;
constexpr uint32_t kFlagNameInvalid = 0x10;
constexpr uint32_t kFlagDateInvalid = 0x20;

const wchar_t* WideOrNull(const std::u16string& text) {
    return text.empty() ? nullptr : reinterpret_cast<const wchar_t*>(text.c_str());
}

// The URL as WinHTTP's cracker sees it.
struct CrackedUrl {
    bool secure = false;
    std::string host;  // UTF-8, for messages and the second admission check
    std::u16string wideHost;
    INTERNET_PORT port = 0;
    std::u16string path;  // path and query; "/" when both are empty
};

std::optional<CrackedUrl> Crack(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) return std::nullopt;
    const std::u16string wide = Utf8ToWide(url);
    if (wide.empty()) return std::nullopt;
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(reinterpret_cast<const wchar_t*>(wide.c_str()), 0, 0, &parts)) return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
    if (parts.lpszHostName == nullptr || parts.dwHostNameLength == 0) return std::nullopt;
    const auto piece = [](const wchar_t* start, DWORD length) {
        return start == nullptr ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(start), length);
    };
    CrackedUrl cracked;
    cracked.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    cracked.wideHost = piece(parts.lpszHostName, parts.dwHostNameLength);
    cracked.host = WideToUtf8(cracked.wideHost);
    if (cracked.host.empty()) return std::nullopt;
    cracked.port = parts.nPort;
    cracked.path = piece(parts.lpszUrlPath, parts.dwUrlPathLength) + piece(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (cracked.path.empty()) cracked.path = u"/";
    return cracked;
}

// Wine's WinHTTP reports a time-out of its socket as the socket's own error (WSAETIMEDOUT) where
// Windows reports ERROR_WINHTTP_TIMEOUT; both are the same failure for the player.
uint32_t WinHttpErrorOf(DWORD error) {
    constexpr DWORD kSocketTimedOut = 10060;
    return error == kSocketTimedOut ? kTimeout : static_cast<uint32_t>(error);
}

DWORD AccessTypeOf(ProxyKind kind) {
    switch (kind) {
        case ProxyKind::Named:
            return WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        case ProxyKind::Automatic:
            return WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
        case ProxyKind::Direct:
        default:
            return WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    }
}

// Copies the flags of a secure-failure notification into the word whose address is the request's
// context value. Runs on the thread inside the blocked WinHTTP call (synchronous mode).
void CALLBACK NoteSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || information == nullptr || length < 4) return;
    reinterpret_cast<std::atomic<uint32_t>*>(context)->store(*static_cast<const uint32_t*>(information));
}

struct HandleCloser {
    void operator()(void* handle) const {
        if (handle != nullptr) ::WinHttpCloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The request handle, shared between Get and its stop callback.
//
// A closed handle's value may be handed to the next handle that any thread of the process opens,
// so no call may use the value once it is closed: the worker would read another request. A
// synchronous call blocked on the handle wakes only when the handle is closed, so the stop closes
// it itself while the worker is inside a call (the worker then sees it gone and makes no further
// call); at any other moment the stop only marks it, and the worker, which makes every call through
// Call, sees the mark before its next call and closes the handle itself.
class RequestHandle {
public:
    void Open(HINTERNET handle) {
        const std::lock_guard lock(mutex_);
        handle_ = handle;
        stopped_ = false;
    }

    // Runs `call` with the handle; false without running it when the handle is closed or a stop
    // marked it, and whatever `call` returns otherwise.
    template <typename Call>
    bool Use(Call&& call) {
        HINTERNET handle = nullptr;
        {
            const std::lock_guard lock(mutex_);
            if (handle_ == nullptr || stopped_) return false;
            handle = handle_;
            inCall_ = true;
        }
        const bool result = call(handle);
        const std::lock_guard lock(mutex_);
        inCall_ = false;
        return result;
    }

    // The stop: closes the handle when the worker is inside a call, marks it otherwise.
    void Stop() noexcept {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        if (inCall_ && handle_ != nullptr) ::WinHttpCloseHandle(std::exchange(handle_, nullptr));
    }

    // The worker's close, when the request is done with (or the stop marked it).
    void Close() noexcept {
        const std::lock_guard lock(mutex_);
        if (handle_ != nullptr) ::WinHttpCloseHandle(std::exchange(handle_, nullptr));
    }

private:
    std::mutex mutex_;
    HINTERNET handle_ = nullptr;
    bool stopped_ = false;
    bool inCall_ = false;
};

struct CloseOnStop {
    RequestHandle* request;
    void operator()() const noexcept { request->Stop(); }
};

// One header as text; nothing when the response lacks it at `index` (0 for the first occurrence).
std::optional<std::u16string> QueryText(HINTERNET request, DWORD info, DWORD index, DWORD mostBytes = 0) {
    DWORD bytes = 0;
    DWORD at = index;
    ::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes, &at);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
    if (mostBytes != 0 && bytes > mostBytes) return std::u16string();  // too long to be one asked for
    std::u16string text(bytes / sizeof(char16_t) + 1, u'\0');
    at = index;
    if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes, &at)) {
        return std::nullopt;
    }
    text.resize(bytes / sizeof(char16_t));
    return text;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool ContainsChunked(std::u16string_view value) {
    const std::string text = WideToUtf8(value);
    constexpr std::string_view kChunked = "chunked";
    for (std::size_t i = 0; i + kChunked.size() <= text.size(); ++i) {
        if (StartsWithAsciiNoCase(std::string_view(text).substr(i), kChunked)) return true;
    }
    return false;
}

}  // namespace

WinHttpClient::WinHttpClient(HttpClientSettings settings) : WinHttpClient(std::move(settings), ProxyConfigurationsOfUser) {}

WinHttpClient::WinHttpClient(HttpClientSettings settings, ProxySource proxies)
    : settings_(std::move(settings)), proxies_(std::move(proxies)) {
    if (!settings_.isUrlAllowed) {
        settings_.isUrlAllowed = [any = settings_.allowHttpToAnyHost](std::string_view url) {
            return IsDownloadUrlAllowed(url, any);
        };
    }
}

HttpResult WinHttpClient::Get(std::string_view url, uint64_t offset, const HttpBodyCallback& body,
                              std::stop_token stop, std::optional<uint64_t> length) {
    // 1. Crack the URL; 2. admit it as passed and as cracked; 3. refuse what did not crack.
    const std::optional<CrackedUrl> cracked = Crack(url);
    bool allowed = settings_.isUrlAllowed(url);
    if (allowed && cracked) {
        allowed = settings_.isUrlAllowed(OriginUrl(cracked->secure ? "https" : "http", cracked->host));
    }
    if (!allowed) return HttpResult{HttpOutcome::Refused, {}, RefusedUrlMessage(url)};
    if (!cracked) return HttpResult{HttpOutcome::Failed, {}, DisplayUrl(url) + " is not a download address."};
    const std::string& host = cracked->host;

    // 4. The proxy configurations in rotation from the last good one, each tried once.
    const std::string range = RangeHeaderValue(offset, length);
    const std::u16string rangeHeader = range.empty() ? std::u16string() : Utf8ToWide("Range: " + range);
    std::vector<ProxyConfiguration> configurations = proxies_();
    if (configurations.empty()) configurations.push_back(ProxyConfiguration{});
    const std::size_t count = configurations.size();
    std::size_t index = lastGood_.load();
    if (index >= count) index = 0;

    uint32_t lastError = kCannotConnect;
    std::atomic<uint32_t> secureFlags{0};
    Handle session;
    Handle connection;
    RequestHandle request;
    std::optional<std::stop_callback<CloseOnStop>> closeOnStop;
    const auto closeAll = [&] {
        closeOnStop.reset();
        request.Close();
        connection.reset();
        session.reset();
    };
    bool connected = false;
    for (std::size_t tried = 0; tried < count; ++tried, index = (index + 1) % count) {
        closeAll();
        if (stop.stop_requested()) return HttpResult{HttpOutcome::Stopped, {}, {}};
        const ProxyConfiguration& configuration = configurations[index];
        const std::u16string proxyName = Utf8ToWide(configuration.proxy);
        const std::u16string bypass = Utf8ToWide(configuration.bypass);
        secureFlags.store(0);
        DWORD callError = 0;  // the error of a failed call on the request, read before anything else runs
        const bool ok = [&] {
            session.reset(::WinHttpOpen(kUserAgent, AccessTypeOf(configuration.kind), WideOrNull(proxyName),
                                        WideOrNull(bypass), 0));
            if (!session) return false;
            const auto connectMs = static_cast<int>(settings_.connectTimeout.count());
            const auto transferMs = static_cast<int>(settings_.transferTimeout.count());
            if (!::WinHttpSetTimeouts(session.get(), connectMs, connectMs, transferMs, transferMs)) return false;
            // The wait for the response's head has a time-out of its own (90 s on Windows, none at
            // all in Wine); it is a wait on response data like any other.
            DWORD headMs = static_cast<DWORD>(transferMs);
            if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headMs, sizeof(headMs))) {
                return false;
            }
            connection.reset(::WinHttpConnect(session.get(), reinterpret_cast<const wchar_t*>(cracked->wideHost.c_str()),
                                              cracked->port, 0));
            if (!connection) return false;
            HINTERNET opened = ::WinHttpOpenRequest(connection.get(), L"GET",
                                                    reinterpret_cast<const wchar_t*>(cracked->path.c_str()), nullptr,
                                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                    cracked->secure ? WINHTTP_FLAG_SECURE : 0);
            if (opened == nullptr) return false;
            request.Open(opened);
            // Marks the handle at once when a stop was already asked for: no call below is made.
            closeOnStop.emplace(stop, CloseOnStop{&request});
            return request.Use([&](HINTERNET handle) {
                const bool sent = [&] {
                    const auto set = [handle](DWORD option, auto value) {
                        return ::WinHttpSetOption(handle, option, &value, sizeof(value)) != FALSE;
                    };
                    if (!set(WINHTTP_OPTION_CONTEXT_VALUE, reinterpret_cast<DWORD_PTR>(&secureFlags))) return false;
                    if (::WinHttpSetStatusCallback(handle, NoteSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
                        return false;
                    }
                    if (!set(WINHTTP_OPTION_REDIRECT_POLICY, DWORD{WINHTTP_OPTION_REDIRECT_POLICY_NEVER})) return false;
                    // No login anywhere, as on Linux: WinHTTP would otherwise answer a server's or a
                    // proxy's challenge with the player's Windows credentials by itself, and a proxy
                    // found by automatic discovery (a WPAD answer on the local network) could collect
                    // them. The highest autologon level sends them to no host; with authentication
                    // disabled, no challenge is answered at all.
                    if (!set(WINHTTP_OPTION_AUTOLOGON_POLICY, DWORD{WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH}) ||
                        !set(WINHTTP_OPTION_DISABLE_FEATURE, DWORD{WINHTTP_DISABLE_AUTHENTICATION})) {
                        return false;
                    }
                    const wchar_t* headers = rangeHeader.empty()
                                                 ? WINHTTP_NO_ADDITIONAL_HEADERS
                                                 : reinterpret_cast<const wchar_t*>(rangeHeader.c_str());
                    const DWORD headersLength = rangeHeader.empty() ? 0 : static_cast<DWORD>(-1L);
                    if (!::WinHttpSendRequest(handle, headers, headersLength, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
                        return false;
                    }
                    return ::WinHttpReceiveResponse(handle, nullptr) != FALSE;
                }();
                if (!sent) callError = ::GetLastError();
                return sent;
            });
        }();
        if (ok) {
            lastGood_.store(index);
            connected = true;
            break;
        }
        lastError = WinHttpErrorOf(callError != 0 ? callError : ::GetLastError());
        if (stop.stop_requested()) {
            closeAll();
            return HttpResult{HttpOutcome::Stopped, {}, {}};
        }
        if (IsSecureWinHttpError(lastError)) break;  // another proxy would meet the same certificate
    }
    if (!connected) {
        closeAll();
        // 5. No configuration brought a response.
        return HttpResult{HttpOutcome::Failed, {}, DescribeWinHttpError(lastError, secureFlags.load(), host), true};
    }

    // 6-7. The head: the status, then for 200 and 206 the length and the range. A stop that came
    // with the response leaves no handle to read it from.
    HttpResponseHead head;
    std::optional<std::string> contentRange;
    std::string_view duplicated;
    const bool headRead = request.Use([&](HINTERNET handle) {
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            status = 0;
        }
        head.status = status;
        if (head.status != 200 && head.status != 206) return true;
        head.partial = head.status == 206;
        // Content-Length as text, parsed here: Wine's WinHTTP has no 64-bit number query, and a
        // value that is not a plain decimal number counts as absent either way.
        const std::optional<std::u16string> lengthText = QueryText(handle, WINHTTP_QUERY_CONTENT_LENGTH, 0);
        if (lengthText) head.contentLength = ParseDecimalU64(Trim(WideToUtf8(*lengthText)));
        // A length header given twice: which one counts is anybody's guess.
        const bool twoLengths = QueryText(handle, WINHTTP_QUERY_CONTENT_LENGTH, 1).has_value();
        const bool twoRanges = QueryText(handle, WINHTTP_QUERY_CONTENT_RANGE, 1).has_value();
        if (twoLengths) duplicated = "Content-Length";
        if (twoRanges) duplicated = "Content-Range";
        if (const std::optional<std::u16string> text =
                QueryText(handle, WINHTTP_QUERY_CONTENT_RANGE, 0, kContentRangeBufferBytes)) {
            // An over-long header comes back empty: it cannot be the range asked for.
            contentRange = WideToUtf8(*text);
        }
        // HTTP/1 without a length or chunks: the body ends wherever the connection ends.
        const std::optional<std::u16string> version = QueryText(handle, WINHTTP_QUERY_VERSION, 0);
        const bool http1 = !version || WideToUtf8(*version).starts_with("HTTP/1.");
        const std::optional<std::u16string> encoding = QueryText(handle, WINHTTP_QUERY_TRANSFER_ENCODING, 0);
        head.closeDelimited = http1 && !lengthText && !(encoding && ContainsChunked(*encoding));
        return true;
    });
    if (!headRead || stop.stop_requested()) {
        closeAll();
        return HttpResult{HttpOutcome::Stopped, {}, {}};
    }
    if (std::optional<HttpResult> verdict =
            JudgeResponseHead(host, url, head,
                              contentRange ? std::optional<std::string_view>(*contentRange) : std::nullopt, offset,
                              !range.empty(), duplicated)) {
        closeAll();
        return std::move(*verdict);
    }

    // 8. The body, block by block through one buffer.
    std::vector<char> buffer(kBufferSize);
    uint64_t received = 0;
    HttpResult result{HttpOutcome::Ok, head, {}};
    for (;;) {
        if (stop.stop_requested()) {
            result = HttpResult{HttpOutcome::Stopped, head, {}};
            break;
        }
        DWORD read = 0;
        DWORD readError = 0;
        const bool readOk = request.Use([&](HINTERNET handle) {
            if (::WinHttpReadData(handle, buffer.data(), kBufferSize, &read)) return true;
            readError = ::GetLastError();
            return false;
        });
        // What a call returns after a stop is never used: the stop may have closed the handle under it.
        if (!readOk || stop.stop_requested()) {
            const uint32_t error = WinHttpErrorOf(readError);
            if (stop.stop_requested() || readError == 0) {
                result = HttpResult{HttpOutcome::Stopped, head, {}};
            } else {
                result = HttpResult{HttpOutcome::Failed, head, DescribeWinHttpError(error, secureFlags.load(), host),
                                    true};
            }
            break;
        }
        if (read == 0) {
            if (head.contentLength && received != *head.contentLength) {
                result = HttpResult{HttpOutcome::Failed, head, LostPartWayMessage(host), true};
            }
            break;
        }
        received += read;
        if (!body(head, std::span<const char>(buffer.data(), read))) {
            result = HttpResult{HttpOutcome::Stopped, head, {}};
            break;
        }
    }
    // 9. Every handle closed, the stop callback removed.
    closeAll();
    return result;
}

bool IsSecureWinHttpError(uint32_t code) {
    switch (code) {
        case kSecureFailure:
        case kCertDateInvalid:
        case kCertNameInvalid:
        case kInvalidCa:
        case kRevocationFailed:
        case kSecureChannelError:
        case kInvalidCertificate:
        case kCertRevoked:
        case kWrongUsage:
            return true;
        default:
            return false;
    }
}

std::string DescribeWinHttpError(uint32_t code, uint32_t secureFailureFlags, std::string_view host) {
    const std::string hostText(host);
    if (IsSecureWinHttpError(code)) {
        std::string reason = "the secure handshake failed";
        if (code == kCertNameInvalid || (secureFailureFlags & kFlagNameInvalid) != 0) {
            reason = "its certificate is for another name";
        } else if (code == kCertDateInvalid || (secureFailureFlags & kFlagDateInvalid) != 0) {
            reason = "its certificate has expired or is not yet valid";
        } else if (code == kInvalidCa || (secureFailureFlags & kFlagInvalidCa) != 0) {
            reason = "its certificate is not from a trusted authority";
        } else if (code == kCertRevoked || (secureFailureFlags & kFlagRevoked) != 0) {
            reason = "its certificate has been revoked";
        }
        return "The secure connection to " + hostText + " failed: " + reason + ".";
    }
    switch (code) {
        case kTimeout:
        case kCannotConnect:
            return "Cannot reach " + hostText + ". Check the internet connection.";
        case kNameNotResolved:
            return "Cannot find " + hostText + ". Check the internet connection.";
        case kConnectionError:
            return "The connection to " + hostText + " was lost.";
        default:
            return "Downloading from " + hostText + " failed (WinHTTP error " + std::to_string(code) + ").";
    }
}

}  // namespace Tav::Launcher

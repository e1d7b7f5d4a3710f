// IHttpClient: the one small interface through which every download of the launcher goes (published
// builds, download-server lists, launcher releases), its result records and settings, and the
// URL policy that decides what the launcher may download at all.
//
// A Get performs one HTTP GET and streams the body to a callback. Implementations refuse redirects
// and logins, check a partial answer against the range that was asked for, and turn every failure
// into one sentence for the player.
//
// Threads: one client is created by the composition and shared (through shared pointers) by every
// thread; Get may run on many threads at once. A stop request may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace Tav::Launcher {

enum class HttpOutcome : int {
    Ok = 0,
    // A stop request, or a body callback that returned false.
    Stopped = 1,
    // What retrying cannot cure: a URL outside the policy, HTTP 403.
    Refused = 2,
    Failed = 3,
};

struct HttpResponseHead {
    // The HTTP status code; 0 when no response was received or its code was unreadable.
    uint32_t status = 0;
    // The status is 206.
    bool partial = false;
    // The Content-Length header, when the response is 200 or 206 and the header is present.
    std::optional<uint64_t> contentLength;
    // A 200 or 206 whose body has no length of its own (HTTP/1 with neither a Content-Length nor
    // chunks): it ends wherever the connection ends, so a body cut short looks whole.
    bool closeDelimited = false;
};

struct HttpResult {
    HttpOutcome outcome = HttpOutcome::Failed;
    // The response's head; all zero and empty when no response was received.
    HttpResponseHead head;
    // A sentence for the player for Refused and Failed; empty otherwise.
    std::string error;
    // Set with Failed when the connection failed, not an answer: it could not be made (refused,
    // unreachable, name not found, time-out, TLS) or it broke or stalled before the answer was
    // whole (reset, lost part-way). A refusal by the URL policy, an address that does not crack,
    // an answer judged by its head (any status, a wrong range) and a stop never set it. The
    // failover source passes such a server over for a while.
    bool connectionFailed = false;
};

// Called once per received block, in order, on the thread that called Get. The block lives only
// for the call (it is the client's own buffer, handed on without a copy). Returning false ends
// the download at once with Stopped.
using HttpBodyCallback = std::function<bool(const HttpResponseHead&, std::span<const char>)>;

// The client's settings, given by value at construction.
struct HttpClientSettings {
    // Plain http is allowed to every host.
    bool allowHttpToAnyHost = false;
    // URL admission; when empty, the client uses IsDownloadUrlAllowed bound to allowHttpToAnyHost.
    std::function<bool(std::string_view)> isUrlAllowed;
    // Time-out for name resolution and for connecting.
    std::chrono::milliseconds connectTimeout{15000};
    // Time-out for sending the request and for each wait on response data.
    std::chrono::milliseconds transferTimeout{30000};
};

class IHttpClient {
public:
    virtual ~IHttpClient() = default;

    // One GET of `url` from byte `offset`; with a `length` above 0 only that many bytes are asked
    // for. The body goes to `body` block by block; nothing is held whole in memory.
    [[nodiscard]] virtual HttpResult Get(std::string_view url, uint64_t offset, const HttpBodyCallback& body,
                                         std::stop_token stop, std::optional<uint64_t> length = std::nullopt) = 0;
};

// The default URL policy: https to every host; plain http only when `allowHttpToAnyHost` is set,
// to "localhost", "127.0.0.1" or "[::1]" (any port), or to a host of the test zone. A URL that
// ParseUrlOrigin does not understand is refused. Pure and thread-safe.
[[nodiscard]] bool IsDownloadUrlAllowed(std::string_view url, bool allowHttpToAnyHost);

// The value of the Range header for a request from `offset`, of `length` bytes when given and
// above 0: "bytes=" offset "-" last (or "bytes=" offset "-" without a length); empty when the
// whole body from byte 0 is wanted and no header is sent. A range whose end would pass 2^64 - 1
// is asked for open-ended.
[[nodiscard]] std::string RangeHeaderValue(uint64_t offset, std::optional<uint64_t> length);

// The origin as a second URL parser saw it, for the second admission check: the scheme, "://",
// the host (wrapped in "[" "]" when it holds ":" and is not already bracketed), and "/".
[[nodiscard]] std::string OriginUrl(std::string_view scheme, std::string_view host);

// The message for a URL the policy refused.
[[nodiscard]] std::string RefusedUrlMessage(std::string_view url);

// Judges a final response head: nothing when the body may follow (200, 206 with a Content-Range
// that starts at `offset` for a request that asked for a range), otherwise the finished result
// (401, 403, 3xx, any other status, a 206 for another range or for no range at all, or a 200 or
// 206 that carries `duplicatedHeader`, the name of a length header it holds twice, such as
// "Content-Length": which one counts is anybody's guess). `contentRange` is the Content-Range
// header (nothing when absent). `head` is taken as received; the result's head keeps the status
// only for statuses other than 200 and 206.
[[nodiscard]] std::optional<HttpResult> JudgeResponseHead(std::string_view host, std::string_view url,
                                                          const HttpResponseHead& head,
                                                          std::optional<std::string_view> contentRange,
                                                          uint64_t offset, bool rangeRequested,
                                                          std::string_view duplicatedHeader = {});

// True when `result` brought a body that is known to be whole: the Get succeeded and the body had
// a length of its own that was met (a Content-Length, or chunks up to the last one). What is read
// whole as a text (manifests, indexes, server lists, release files, news) needs this; files are
// checked by their size and hash instead.
[[nodiscard]] bool IsKnownWhole(const HttpResult& result);

// True when `text` begins with `lowerPrefix` (given in lower case), ignoring the ASCII letter case
// of `text`: for header names and URL schemes.
[[nodiscard]] bool StartsWithAsciiNoCase(std::string_view text, std::string_view lowerPrefix);

// "The connection to " host " was lost part-way.": a body shorter than its Content-Length.
[[nodiscard]] std::string LostPartWayMessage(std::string_view host);

}  // namespace Tav::Launcher

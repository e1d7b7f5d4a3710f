/*
 * Holds the parts of the HTTP client that need no network: URL admission, the Range header value,
 * the origin text for a second admission check, the judgment of a response head before any body is
 * taken, and sentences for the player. JudgeResponseHead tests the status first, then a doubled
 * length header, then the range, and the first that fails decides the sentence.
 */
#include "http/http_client.h"

#include "core/test_environment.h"
#include "core/text.h"

namespace Tav::Launcher {

namespace {

// The header buffer of the platform's HTTP layer holds 256 bytes with its terminator; a longer
// Content-Range is not one the launcher asked for.
constexpr std::size_t kMostContentRangeBytes = 255;

// "bytes " then the first byte position in decimal (fitting 64 bits), then "-". The rest (the
// last position and the total) is not examined.
bool ContentRangeStartsAt(std::string_view header, uint64_t offset) {
    constexpr std::string_view kUnit = "bytes ";
    if (header.size() > kMostContentRangeBytes || header.size() < kUnit.size() || !header.starts_with(kUnit)) {
        return false;
    }
    header.remove_prefix(kUnit.size());
    const std::size_t dash = header.find('-');
    if (dash == std::string_view::npos) {
        return false;
    }
    // Only the text before the first dash is parsed, and it must equal the offset exactly.
    const std::optional<uint64_t> first = ParseDecimalU64(header.substr(0, dash));
    return first && *first == offset;
}

}  // namespace

bool IsDownloadUrlAllowed(std::string_view url, bool allowHttpToAnyHost) {
    const std::optional<UrlOrigin> origin = ParseUrlOrigin(url);
    if (!origin) {
        return false;
    }
    // Schemes are compared exactly as ParseUrlOrigin returns them; any scheme other than these two
    // is refused.
    if (origin->scheme == "https") {
        return true;
    }
    if (origin->scheme == "http") {
        return allowHttpToAnyHost || origin->host == "localhost" || origin->host == "127.0.0.1" ||
               origin->host == "[::1]" || IsTestEnvironmentHost(origin->host);
    }
    return false;
}

std::string RangeHeaderValue(uint64_t offset, std::optional<uint64_t> length) {
    // A range whose last byte lies beyond 2^64 - 1 cannot be written down; asking for everything
    // from the offset is the same request, and the caller counts what arrives.
    if (length && *length > 0 && *length - 1 <= UINT64_MAX - offset) {
        return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + (*length - 1));
    }
    // offset 10 with no length gives "bytes=10-". Offset 0 with no length, or with length 0, gives
    // an empty value, so no header is sent.
    if (offset > 0 || (length && *length > 0)) {
        return "bytes=" + std::to_string(offset) + "-";
    }
    return {};
}

std::string OriginUrl(std::string_view scheme, std::string_view host) {
    std::string origin(scheme);
    origin += "://";
    const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
    if (bracket) origin += '[';
    origin += host;
    if (bracket) origin += ']';
    origin += '/';
    return origin;
}

std::string RefusedUrlMessage(std::string_view url) {
    return "The launcher does not download " + DisplayUrl(url) +
           ": only https is allowed, or http to a test environment or this machine.";
}

std::optional<HttpResult> JudgeResponseHead(std::string_view host, std::string_view url,
                                            const HttpResponseHead& head,
                                            std::optional<std::string_view> contentRange, uint64_t offset,
                                            bool rangeRequested, std::string_view duplicatedHeader) {
    const std::string hostText(host);
    const uint32_t status = head.status;
    // Results built here keep only the status; partial and contentLength are dropped.
    const auto failed = [&](HttpOutcome outcome, std::string error) {
        return HttpResult{outcome, HttpResponseHead{status, false, std::nullopt}, std::move(error)};
    };
    if (status == 401) {
        return failed(HttpOutcome::Failed, hostText + " answered HTTP 401 for " + DisplayUrl(url) +
                                               ": the download needs a login, which the launcher does not offer.");
    }
    if (status == 403) {
        return failed(HttpOutcome::Refused, hostText + " refused the download of " + DisplayUrl(url) + ".");
    }
    if (status >= 300 && status <= 399) {
        return failed(HttpOutcome::Failed, hostText + " redirected the download of " + DisplayUrl(url) +
                                               ", and the launcher does not follow redirects.");
    }
    // Anything reaching here that is not 200 or 206 (1xx, 204, 4xx, 5xx) fails with its number in
    // the sentence.
    if (status != 200 && status != 206) {
        return failed(HttpOutcome::Failed,
                      hostText + " answered HTTP " + std::to_string(status) + " for " + DisplayUrl(url) + ".");
    }
    // Checked only after the status is known to be 200 or 206.
    if (!duplicatedHeader.empty()) {
        return failed(HttpOutcome::Failed, hostText + " answered " + DisplayUrl(url) + " with more than one " +
                                               std::string(duplicatedHeader) + " header.");
    }
    // A part of a text that asked for all of it would pass for the whole text.
    if (status == 206 && (!rangeRequested || !contentRange || !ContentRangeStartsAt(*contentRange, offset))) {
        // This failure keeps the received head. Example: a request from offset 500 that gets 206
        // "bytes 0-999/1000" fails here.
        return HttpResult{HttpOutcome::Failed, head, hostText + " answered a range that was not asked for."};
    }
    return std::nullopt;
}

bool IsKnownWhole(const HttpResult& result) {
    // A close-delimited body may have been cut short without any sign, so it never counts as
    // whole, even when the Get reports Ok.
    return result.outcome == HttpOutcome::Ok && !result.head.closeDelimited;
}

bool StartsWithAsciiNoCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

std::string LostPartWayMessage(std::string_view host) {
    return "The connection to " + std::string(host) + " was lost part-way.";
}

}  // namespace Tav::Launcher

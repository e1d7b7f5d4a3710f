/*
 * Implements IPublishedFiles over HTTP(S) and reads download server lists. The constructor splits
 * a location into a base and a query, and UrlOf builds each request URL from them. ReadText, Fetch
 * and FetchRange pass that URL to the shared IHttpClient or the download helpers, then translate
 * the outcomes into PublishedText and FetchResult. ParseDownloadServers scans a server list with
 * WithoutComments and DecodeEntities, and ListDownloadServers turns each URL found into another
 * HttpPublishedFiles on the same client.
 */
#include "published/http_published_files.h"

#include <utility>

#include "http/http_download.h"

namespace Tav::Launcher {

namespace {

// The check is on the unsigned byte, so every byte above 0x7F fails it and is encoded.
bool PassesUnencoded(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_' || c == '~';
}

// Example: "a b/c.txt" becomes "a%20b/c.txt", with the space 0x20 written as its high nibble 2 and
// low nibble 0. A multi-byte UTF-8 character is encoded byte by byte.
std::string PercentEncode(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (PassesUnencoded(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xF];
        }
    }
    return encoded;
}

// 403, 404 and 410: the server holds no such file (for it, this is as good as a final answer).
bool SaysMissing(uint32_t status) { return status == 403 || status == 404 || status == 410; }

// Ok and Stopped carry no message. Refused and Failed both end as Failed, carrying the download's
// message, a missing flag taken from the HTTP status, and the connection and local failure flags.
FetchResult ToFetchResult(const DownloadResult& download) {
    switch (download.status) {
        case HttpOutcome::Ok:
            return FetchResult{FetchStatus::Ok, {}, download.resumedFrom, false};
        case HttpOutcome::Stopped:
            return FetchResult{FetchStatus::Stopped, {}, download.resumedFrom, false};
        case HttpOutcome::Refused:
        case HttpOutcome::Failed:
            break;
    }
    return FetchResult{FetchStatus::Failed, download.error, download.resumedFrom, false,
                       SaysMissing(download.httpStatus), download.connectionFailed, download.localFailure};
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Drops every <!-- ... --> span, so "a<!--x-->b" gives "ab". A comment that never closes drops
// everything after its opening, so no element inside it is scanned.
std::string WithoutComments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t open = text.find("<!--", position);
        if (open == std::string_view::npos) {
            out.append(text.substr(position));
            break;
        }
        out.append(text.substr(position, open - position));
        const std::size_t close = text.find("-->", open + 4);
        if (close == std::string_view::npos) break;
        position = close + 3;
    }
    return out;
}

// One pass over the five predefined entities. Any other '&' is copied as is, and a decoded '&' is
// not read again, so "&amp;lt;" gives "&lt;" rather than "<".
std::string DecodeEntities(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool decoded = false;
        if (text[i] == '&') {
            for (const auto& [entity, character] : kEntities) {
                if (text.substr(i).starts_with(entity)) {
                    out += character;
                    i += entity.size();
                    decoded = true;
                    break;
                }
            }
        }
        if (!decoded) out += text[i++];
    }
    return out;
}

}  // namespace

HttpPublishedFiles::HttpPublishedFiles(std::shared_ptr<IHttpClient> client, std::string_view url)
    : client_(std::move(client)) {
    url = url.substr(0, url.find('#'));
    if (const std::size_t question = url.find('?'); question != std::string_view::npos) {
        query_ = std::string(url.substr(question));
        url = url.substr(0, question);
    }
    while (url.ends_with('/')) url.remove_suffix(1);
    base_ = std::string(url);
}

std::string HttpPublishedFiles::Location() const { return base_; }

std::string HttpPublishedFiles::UrlOf(std::string_view name) const {
    return base_ + "/" + PercentEncode(name) + query_;
}

PublishedText HttpPublishedFiles::ReadText(std::string_view name, std::stop_token stop) {
    std::string text;
    bool tooLarge = false;
    const HttpResult got = client_->Get(
        UrlOf(name), 0,
        [&](const HttpResponseHead&, std::span<const char> block) {
            // Written as a subtraction so the check cannot overflow; text never grows past
            // kMaxTextSize, so the difference is never negative. A block that brings the text to
            // exactly the limit passes, while one byte more sets tooLarge and answers false to the
            // client.
            if (block.size() > kMaxTextSize - text.size()) {
                tooLarge = true;
                return false;
            }
            text.append(block.data(), block.size());
            return true;
        },
        stop);
    // Checked before the outcome, so an oversized text always gets this message, whatever outcome
    // the client reports for the body it was refused.
    if (tooLarge) {
        return PublishedText{std::nullopt, std::string(name) + " at " + base_ + " is too large to be what the launcher reads.",
                             false};
    }
    switch (got.outcome) {
        case HttpOutcome::Ok:
            // A text cut short may still parse (a manifest that lists half the build): only a
            // body whose length was known and met counts.
            if (!IsKnownWhole(got)) {
                return PublishedText{std::nullopt,
                                     std::string(name) + " at " + base_ +
                                         " came without its length, so the launcher cannot tell whether it arrived whole.",
                                     false};
            }
            return PublishedText{std::move(text), {}, false};
        case HttpOutcome::Stopped:
            return PublishedText{std::nullopt, "Stopped.", false};
        case HttpOutcome::Refused:
        case HttpOutcome::Failed:
            break;
    }
    // Refused and Failed land here. A 403, 404 or 410 marks the text as missing; other statuses do
    // not.
    return PublishedText{std::nullopt, got.error, SaysMissing(got.head.status), got.connectionFailed};
}

FetchResult HttpPublishedFiles::Fetch(std::string_view name, const std::filesystem::path& destination, uint64_t size,
                                      std::stop_token stop, const FetchProgress& progress) {
    // Whole-file download, including resuming from an existing destination, is left to
    // DownloadFile; only its result is translated.
    return ToFetchResult(DownloadFile(*client_, UrlOf(name), destination, size, stop, progress));
}

FetchResult HttpPublishedFiles::FetchRange(std::string_view name, const std::filesystem::path& destination,
                                           uint64_t offset, uint64_t length, std::stop_token stop,
                                           const FetchProgress& progress) {
    const DownloadResult download = DownloadRangeToFile(*client_, UrlOf(name), destination, offset, length, stop, progress);
    FetchResult result = ToFetchResult(download);
    // A range starts at its own offset and never resumes, so any resumed count from the download
    // is dropped.
    result.resumedFrom = 0;
    // rangesUnsupported is reported only alongside a failure.
    result.rangesUnsupported = result.status == FetchStatus::Failed && download.rangesUnsupported;
    return result;
}

bool IsHttpLocation(std::string_view location) {
    return StartsWithAsciiNoCase(location, "http://") || StartsWithAsciiNoCase(location, "https://");
}

std::vector<std::string> ParseDownloadServers(std::string_view input) {
    static constexpr std::string_view kStart = "<downloadServer";
    static constexpr std::string_view kEnd = "</downloadServer";
    const std::string text = WithoutComments(input);
    std::vector<std::string> servers;
    std::size_t position = 0;
    while (true) {
        const std::size_t start = text.find(kStart, position);
        if (start == std::string::npos) break;
        const std::size_t after = start + kStart.size();
        // Only the element itself counts, not one whose name merely begins the same way.
        if (after >= text.size() || !(IsBlank(text[after]) || text[after] == '>')) {
            // The next find starts just past the name, so "<downloadServers>" or a name at the
            // very end of the text is passed over without ending the scan.
            position = after;
            continue;
        }
        const std::size_t close = text.find('>', after);
        // A self-closing "<downloadServer/>" has no text and is skipped.
        if (close == std::string::npos || text[close - 1] == '/') {
            position = after;
            continue;
        }
        const std::size_t end = text.find(kEnd, close + 1);
        // With no closing tag after this point, no complete element remains, so the scan ends.
        if (end == std::string::npos) break;
        std::string_view value(text.data() + close + 1, end - close - 1);
        while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
        while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
        std::string url = DecodeEntities(value);
        if (IsHttpLocation(url)) {
            servers.push_back(std::move(url));
        }
        position = end + kEnd.size();
    }
    return servers;
}

std::vector<std::shared_ptr<IPublishedFiles>> ListDownloadServers(IPublishedFiles& primary,
                                                                  const std::shared_ptr<IHttpClient>& client,
                                                                  std::stop_token stop) {
    std::vector<std::shared_ptr<IPublishedFiles>> servers;
    const PublishedText list = primary.ReadText("download_servers.xml", stop);
    if (!list.text) return servers;  // the failover source falls back to the primary itself
    for (const std::string& url : ParseDownloadServers(*list.text)) {
        // Every listed server shares the one client, and the URL keeps its own query for that
        // server's requests.
        servers.push_back(std::make_shared<HttpPublishedFiles>(client, url));
    }
    return servers;
}

}  // namespace Tav::Launcher

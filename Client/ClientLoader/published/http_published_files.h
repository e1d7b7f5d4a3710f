// HttpPublishedFiles: a publish location, or one download server, over one HTTP(S) base URL.
//
// The URL of a name is base + "/" + the name percent-encoded + query: construction cuts the
// location at its first "#", keeps everything from its first "?" as the query appended to every
// URL, and removes trailing "/" from the base. Percent-encoding passes "A"-"Z", "a"-"z", "0"-"9",
// "-", ".", "/", "_" and "~" and writes every other byte as "%" and two upper-case hex digits, so
// a name's folders become path segments.
//
// Threads: immutable after construction; any number of threads may use it at once. The shared
// state lives in the IHttpClient.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "published/published_files.h"

namespace Tav::Launcher {

class HttpPublishedFiles final : public IPublishedFiles {
public:
    // ReadText refuses anything larger: it is meant for manifests, indexes and server lists.
    static constexpr uint64_t kMaxTextSize = 0x4000000;  // 64 MiB

    HttpPublishedFiles(std::shared_ptr<IHttpClient> client, std::string_view url);

    // The base.
    [[nodiscard]] std::string Location() const override;
    [[nodiscard]] PublishedText ReadText(std::string_view name, std::stop_token stop) override;
    [[nodiscard]] FetchResult Fetch(std::string_view name, const std::filesystem::path& destination,
                                    uint64_t size, std::stop_token stop,
                                    const FetchProgress& progress) override;
    [[nodiscard]] bool SupportsRanges() const override { return true; }
    [[nodiscard]] FetchResult FetchRange(std::string_view name,
                                         const std::filesystem::path& destination, uint64_t offset,
                                         uint64_t length, std::stop_token stop,
                                         const FetchProgress& progress) override;

    // The URL of a published name.
    [[nodiscard]] std::string UrlOf(std::string_view name) const;

private:
    std::shared_ptr<IHttpClient> client_;
    std::string base_;
    std::string query_;
};

// True for a location or server address that starts with "http://" or "https://", ignoring ASCII
// letter case.
[[nodiscard]] bool IsHttpLocation(std::string_view location);

// The server URLs that a "download_servers.xml" lists, in file order, duplicates included. A
// tolerant text scan, not an XML parser: comments are removed, each downloadServer element's text
// is trimmed of spaces, tabs, CR and LF and its five predefined entities are decoded, and only
// http:// or https:// addresses (any letter case) are kept. Never fails; malformed parts are
// skipped and an unterminated element ends the scan. Pure and thread-safe.
[[nodiscard]] std::vector<std::string> ParseDownloadServers(std::string_view text);

// Lists the download servers of a location: reads "download_servers.xml" through `primary` and
// returns one HttpPublishedFiles per listed URL, sharing `client`; an empty list when the file
// cannot be had (missing, unreachable, too large, stopped) or lists nothing usable.
[[nodiscard]] std::vector<std::shared_ptr<IPublishedFiles>> ListDownloadServers(
    IPublishedFiles& primary, const std::shared_ptr<IHttpClient>& client, std::stop_token stop);

}  // namespace Tav::Launcher

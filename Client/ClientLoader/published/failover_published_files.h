// FailoverPublishedFiles: the source the launcher uses for an HTTP publish location. It holds the
// location itself (the primary) and, loaded on first use, the download servers its
// "download_servers.xml" lists; every read or fetch goes to the servers in list order and, on
// failure, to the next one after a pause, cycling through the list within the policy's bound. A
// stop request ends a pause at once.
//
// What it learns about the servers it keeps for every later call: a server whose connection
// failed (refused, reset, unreachable, time-out, TLS) is passed over for the policy's `passOver`
// (60 s) unless every server is; once that has passed,
// one call tries it again while the others still pass it over. Each call starts at the first
// server that is not passed over: the one that last answered when those before it are down, the
// first one when all are healthy, as the operator ordered them. A server not yet tried in this
// call is tried without a pause after a connection failure. A file that every server that
// answered says is missing (403, 404, 410), while the others failed to connect, is missing. A
// fetch that failed writing its destination (FetchResult::localFailure: this machine's disk) ends
// at once: no other server would do better.
//
// OpenPublishedFiles turns a location string from the start-up options into a source: a
// FolderPublishedFiles for a folder, this source for an http:// or https:// URL.
//
// Threads: many threads use one object at once. The lock is held while the servers list is
// loaded (including the network read), so concurrent first callers wait for one load; attempts
// and pauses run without it, on each caller's own copy of the list. The servers' health is
// shared by all of them through atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "published/published_files.h"

namespace Tav::Launcher {

struct FailoverPolicy {
    // The least number of retries after the first attempt; raised to the number of servers when
    // there are more servers.
    uint32_t retries = 3;
    // The pause before each retry; 0 or less means no pause.
    std::chrono::milliseconds retryDelay{3000};
    // When set, performs the pause instead of the built-in wait; false means "stop".
    std::function<bool(std::chrono::milliseconds, std::stop_token)> waitHook;
    // How long a server whose connection failed is passed over; 0 or less: never.
    std::chrono::milliseconds passOver{60000};
    // Monotonic time in nanoseconds for `passOver`; when empty, the system's (MonotonicNowNs).
    // Tests pass a fake one.
    std::function<int64_t()> clock{};
    // When set, called after each attempt that failed other than with "missing" (and was not
    // stopped), with the server's location and the failure's sentence, on the calling thread:
    // for tools and benchmarks that count failed attempts. The launcher sets none.
    std::function<void(std::string_view location, std::string_view error)> attemptFailed{};
};

using ServerLister = std::function<std::vector<std::shared_ptr<IPublishedFiles>>(std::stop_token)>;

class FailoverPublishedFiles final : public IPublishedFiles {
public:
    // Does no work. `primary` may be null and `lister` empty.
    FailoverPublishedFiles(std::shared_ptr<IPublishedFiles> primary, ServerLister lister, FailoverPolicy policy);

    [[nodiscard]] std::string Location() const override;
    [[nodiscard]] PublishedText ReadText(std::string_view name, std::stop_token stop) override;
    [[nodiscard]] FetchResult Fetch(std::string_view name, const std::filesystem::path& destination,
                                    uint64_t size, std::stop_token stop,
                                    const FetchProgress& progress) override;
    [[nodiscard]] bool SupportsRanges() const override;
    [[nodiscard]] FetchResult FetchRange(std::string_view name,
                                         const std::filesystem::path& destination, uint64_t offset,
                                         uint64_t length, std::stop_token stop,
                                         const FetchProgress& progress) override;

    // The servers with what was learnt of them; defined in the source file.
    struct Roster;

private:
    // The servers to try, loaded once under the lock (see the file comment).
    [[nodiscard]] std::shared_ptr<Roster> Servers(std::stop_token stop);
    // The pause before a retry; false when a stop was requested.
    [[nodiscard]] bool Pause(std::stop_token stop) const;
    // The shared scheme of Fetch and FetchRange.
    [[nodiscard]] FetchResult FetchWithFailover(std::stop_token stop,
                                                const std::function<FetchResult(IPublishedFiles&)>& attempt);

    const std::shared_ptr<IPublishedFiles> primary_;
    const ServerLister lister_;
    const FailoverPolicy policy_;
    mutable std::mutex mutex_;
    std::shared_ptr<Roster> roster_;  // the loaded list, never replaced once set
    bool loaded_ = false;
};

// The source for a publish location: for an HTTP location a FailoverPublishedFiles over an
// HttpPublishedFiles of the location and the servers its "download_servers.xml" lists, all on
// `client`; for anything else a FolderPublishedFiles over the location as a path (not looked at
// here). Throws only for a folder location that is not valid UTF-8.
[[nodiscard]] std::shared_ptr<IPublishedFiles> OpenPublishedFiles(std::string_view location,
                                                                  std::shared_ptr<IHttpClient> client,
                                                                  FailoverPolicy policy);

}  // namespace Tav::Launcher

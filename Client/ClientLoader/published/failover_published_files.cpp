#include "published/failover_published_files.h"

#include <condition_variable>
#include <utility>

#include "core/text.h"
#include "published/folder_published_files.h"
#include "published/http_published_files.h"

namespace Tav::Launcher {

namespace {

constexpr const char* kNoServer = "No download server is listed.";

}  // namespace

FailoverPublishedFiles::FailoverPublishedFiles(std::shared_ptr<IPublishedFiles> primary, ServerLister lister,
                                               FailoverPolicy policy)
    : primary_(std::move(primary)), lister_(std::move(lister)), policy_(std::move(policy)) {}

std::vector<std::shared_ptr<IPublishedFiles>> FailoverPublishedFiles::Servers(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (!loaded_ && lister_) {
        std::vector<std::shared_ptr<IPublishedFiles>> listed = lister_(stop);
        if (listed.empty() && stop.stop_requested()) {
            // An interrupted load proves nothing: serve this call from the primary and let a later
            // call load the list.
            std::vector<std::shared_ptr<IPublishedFiles>> fallback;
            if (primary_) fallback.push_back(primary_);
            return fallback;
        }
        servers_ = std::move(listed);
    }
    loaded_ = true;
    if (servers_.empty() && primary_) servers_.push_back(primary_);
    return servers_;
}

std::string FailoverPublishedFiles::Location() const {
    if (primary_) return primary_->Location();
    std::lock_guard lock(mutex_);
    return servers_.empty() ? std::string() : servers_.front()->Location();
}

bool FailoverPublishedFiles::SupportsRanges() const {
    std::lock_guard lock(mutex_);
    if (!loaded_ || servers_.empty()) return primary_ ? primary_->SupportsRanges() : true;
    for (const auto& server : servers_) {
        if (!server->SupportsRanges()) return false;
    }
    return true;
}

bool FailoverPublishedFiles::Pause(std::stop_token stop) const {
    if (stop.stop_requested()) return false;
    if (policy_.waitHook) {
        const bool goOn = policy_.waitHook(policy_.retryDelay, stop);
        return goOn && !stop.stop_requested();
    }
    if (policy_.retryDelay.count() <= 0) return true;
    std::mutex mutex;
    std::condition_variable woken;
    bool stopped = false;
    std::stop_callback wake(stop, [&] {
        std::lock_guard lock(mutex);
        stopped = true;
        woken.notify_all();
    });
    const auto now = std::chrono::steady_clock::now();
    // The deadline saturates instead of wrapping for huge delays.
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    const auto deadline = policy_.retryDelay >= room ? std::chrono::steady_clock::time_point::max()
                                                     : now + policy_.retryDelay;
    std::unique_lock lock(mutex);
    woken.wait_until(lock, deadline, [&] { return stopped; });
    return !stopped && !stop.stop_requested();
}

FetchResult FailoverPublishedFiles::FetchWithFailover(std::stop_token stop,
                                                      const std::function<FetchResult(IPublishedFiles&)>& attempt) {
    const std::vector<std::shared_ptr<IPublishedFiles>> servers = Servers(stop);
    if (servers.empty()) return FetchResult{FetchStatus::Failed, kNoServer, 0, false};
    const uint64_t count = servers.size();
    const uint64_t bound = std::max<uint64_t>(policy_.retries, count);
    for (uint64_t i = 0;; ++i) {
        FetchResult result = attempt(*servers[i % count]);
        if (result.status != FetchStatus::Failed || result.rangesUnsupported || i >= bound) return result;
        if (!Pause(stop)) return FetchResult{FetchStatus::Stopped, {}, result.resumedFrom, false};
    }
}

FetchResult FailoverPublishedFiles::Fetch(std::string_view name, const std::filesystem::path& destination,
                                          uint64_t size, std::stop_token stop, const FetchProgress& progress) {
    return FetchWithFailover(stop, [&](IPublishedFiles& server) {
        return server.Fetch(name, destination, size, stop, progress);
    });
}

FetchResult FailoverPublishedFiles::FetchRange(std::string_view name, const std::filesystem::path& destination,
                                               uint64_t offset, uint64_t length, std::stop_token stop,
                                               const FetchProgress& progress) {
    return FetchWithFailover(stop, [&](IPublishedFiles& server) {
        return server.FetchRange(name, destination, offset, length, stop, progress);
    });
}

PublishedText FailoverPublishedFiles::ReadText(std::string_view name, std::stop_token stop) {
    const std::vector<std::shared_ptr<IPublishedFiles>> servers = Servers(stop);
    if (servers.empty()) return PublishedText{std::nullopt, kNoServer, false};
    const uint64_t count = servers.size();
    const uint64_t bound = std::max<uint64_t>(policy_.retries, count);
    std::vector<bool> saidMissing(count, false);
    uint64_t missingCount = 0;
    std::optional<PublishedText> latestFailure;
    for (uint64_t j = 0;; ++j) {
        PublishedText result = servers[j % count]->ReadText(name, stop);
        if (result.text || stop.stop_requested()) return result;
        const bool missing = result.missing;
        if (missing) {
            if (!saidMissing[j % count]) {
                saidMissing[j % count] = true;
                ++missingCount;
            }
            if (missingCount == count) return result;  // definitely absent everywhere
        } else {
            latestFailure = result;
        }
        if (j >= bound) return latestFailure ? std::move(*latestFailure) : std::move(result);
        // A server without the file needs no pause: the next one may have it right away.
        if (!missing && !Pause(stop)) return PublishedText{std::nullopt, "Stopped.", false};
    }
}

std::shared_ptr<IPublishedFiles> OpenPublishedFiles(std::string_view location, std::shared_ptr<IHttpClient> client,
                                                    FailoverPolicy policy) {
    if (!IsHttpLocation(location)) {
        return std::make_shared<FolderPublishedFiles>(PathFromUtf8(location));
    }
    auto primary = std::make_shared<HttpPublishedFiles>(client, location);
    ServerLister lister = [primary, client](std::stop_token stop) {
        return ListDownloadServers(*primary, client, stop);
    };
    return std::make_shared<FailoverPublishedFiles>(primary, std::move(lister), std::move(policy));
}

}  // namespace Tav::Launcher

#include "published/failover_published_files.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/event_loop.h"
#include "core/text.h"
#include "published/folder_published_files.h"
#include "published/http_published_files.h"

namespace Tav::Launcher {

namespace {

constexpr const char* kNoServer = "No download server is listed.";

}  // namespace

struct FailoverPublishedFiles::Roster {
    explicit Roster(std::vector<std::shared_ptr<IPublishedFiles>> list)
        : servers(std::move(list)), passedOverUntil(servers.size()) {}

    const std::vector<std::shared_ptr<IPublishedFiles>> servers;
    // Per server: the monotonic time in nanoseconds until which it is passed over; 0 when it is
    // not (it never failed to connect, or it answered since).
    std::vector<std::atomic<int64_t>> passedOverUntil;
};

namespace {

using Roster = FailoverPublishedFiles::Roster;

// One call's walk over the servers: which one to try next, whether to pause before it, and
// whether the file is missing everywhere it could be asked.
class Walk {
public:
    Walk(Roster& roster, const FailoverPolicy& policy)
        : roster_(roster), policy_(policy), marks_(roster.servers.size(), Mark::Untried) {}

    // The first server to try: the first one in list order that is not passed over.
    [[nodiscard]] std::size_t First() { return Choose(0); }

    // Records what the attempt at `server` brought (not for a success or a stop, which end the
    // call). Returns whether every server that answered said "missing" while the others failed to
    // connect, with at least one such answer.
    [[nodiscard]] bool Failed(std::size_t server, bool missing, bool connectionFailed) {
        Learn(server, connectionFailed);
        Mark& mark = marks_[server];
        if (missing) {
            mark = Mark::Missing;
        } else if (!connectionFailed) {
            if (mark != Mark::Missing) mark = Mark::Failed;
        } else if (mark == Mark::Untried) {
            mark = Mark::Unreachable;
        }
        const int64_t now = Now();
        bool anyMissing = false;
        for (std::size_t i = 0; i < marks_.size(); ++i) {
            switch (marks_[i]) {
                case Mark::Missing:
                    anyMissing = true;
                    break;
                case Mark::Unreachable:
                    break;
                case Mark::Failed:
                    return false;
                case Mark::Untried:
                    // Passed over: it failed to connect a moment ago, in another call.
                    if (roster_.passedOverUntil[i].load() <= now) return false;
                    break;
            }
        }
        return anyMissing;
    }

    // A server answered (successfully or not, but not with a connection failure): it is healthy.
    void Answered(std::size_t server) { Learn(server, false); }

    // The server after `server` to try next.
    [[nodiscard]] std::size_t Next(std::size_t server) { return Choose((server + 1) % marks_.size()); }

    // Whether this call has already tried `server`.
    [[nodiscard]] bool Tried(std::size_t server) const { return marks_[server] != Mark::Untried; }

private:
    enum class Mark { Untried, Unreachable, Missing, Failed };

    [[nodiscard]] int64_t Now() const { return policy_.clock ? policy_.clock() : MonotonicNowNs(); }

    // The first server from `from` on, cycling, that is not passed over. A server whose time is
    // up is taken by the one call that marks it passed over again first, so that only that call
    // waits if it is still down. When every server is passed over, `from` itself.
    [[nodiscard]] std::size_t Choose(std::size_t from) {
        const std::size_t count = marks_.size();
        const int64_t now = Now();
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = (from + k) % count;
            int64_t until = roster_.passedOverUntil[i].load();
            if (until == 0) return i;
            if (until > now) continue;
            if (roster_.passedOverUntil[i].compare_exchange_strong(until, Later(now))) return i;
        }
        return from;
    }

    void Learn(std::size_t server, bool connectionFailed) {
        roster_.passedOverUntil[server].store(connectionFailed ? Later(Now()) : 0);
    }

    // The end of a pass-over starting at `now`, saturating; 0 (not passed over) when the policy
    // passes nothing over.
    [[nodiscard]] int64_t Later(int64_t now) const {
        const int64_t span = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::min(policy_.passOver, std::chrono::milliseconds(INT64_MAX / 1'000'000)))
                                 .count();
        if (span <= 0) return 0;
        const int64_t until = now > INT64_MAX - span ? INT64_MAX : now + span;
        return until == 0 ? 1 : until;
    }

    Roster& roster_;
    const FailoverPolicy& policy_;
    std::vector<Mark> marks_;
};

}  // namespace

FailoverPublishedFiles::FailoverPublishedFiles(std::shared_ptr<IPublishedFiles> primary, ServerLister lister,
                                               FailoverPolicy policy)
    : primary_(std::move(primary)), lister_(std::move(lister)), policy_(std::move(policy)) {}

std::shared_ptr<FailoverPublishedFiles::Roster> FailoverPublishedFiles::Servers(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (loaded_) return roster_;
    std::vector<std::shared_ptr<IPublishedFiles>> listed;
    if (lister_) {
        listed = lister_(stop);
        if (listed.empty() && stop.stop_requested()) {
            // An interrupted load proves nothing: serve this call from the primary and let a later
            // call load the list.
            std::vector<std::shared_ptr<IPublishedFiles>> fallback;
            if (primary_) fallback.push_back(primary_);
            return std::make_shared<Roster>(std::move(fallback));
        }
    }
    loaded_ = true;
    if (listed.empty() && primary_) listed.push_back(primary_);
    roster_ = std::make_shared<Roster>(std::move(listed));
    return roster_;
}

std::string FailoverPublishedFiles::Location() const {
    if (primary_) return primary_->Location();
    std::lock_guard lock(mutex_);
    return !roster_ || roster_->servers.empty() ? std::string() : roster_->servers.front()->Location();
}

bool FailoverPublishedFiles::SupportsRanges() const {
    std::lock_guard lock(mutex_);
    if (!loaded_ || roster_->servers.empty()) return primary_ ? primary_->SupportsRanges() : true;
    for (const auto& server : roster_->servers) {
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
    const std::shared_ptr<Roster> roster = Servers(stop);
    if (roster->servers.empty()) return FetchResult{FetchStatus::Failed, kNoServer, 0, false};
    const uint64_t bound = std::max<uint64_t>(policy_.retries, roster->servers.size());
    Walk walk(*roster, policy_);
    std::size_t server = walk.First();
    std::optional<FetchResult> missing;
    for (uint64_t i = 0;; ++i) {
        FetchResult result = attempt(*roster->servers[server]);
        // A stop, or this machine's disk failing: no other server would do better.
        if (result.status == FetchStatus::Stopped || result.localFailure) return result;
        if (result.status == FetchStatus::Ok || result.rangesUnsupported) {
            // Every server would answer a range alike: the caller switches to whole files.
            walk.Answered(server);
            return result;
        }
        const bool connectionFailed = result.connectionFailed && !result.missing;
        if (result.missing) {
            missing = result;
        } else if (policy_.attemptFailed) {
            policy_.attemptFailed(roster->servers[server]->Location(), result.error);
        }
        if (walk.Failed(server, result.missing, connectionFailed)) return std::move(*missing);
        if (i >= bound) return result;
        const std::size_t next = walk.Next(server);
        // A server without the file needs no pause, nor one that was not reached, when the next
        // has not been asked yet in this call.
        const bool pause = !result.missing && !(connectionFailed && !walk.Tried(next));
        if (pause && !Pause(stop)) return FetchResult{FetchStatus::Stopped, {}, result.resumedFrom, false};
        server = next;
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
    const std::shared_ptr<Roster> roster = Servers(stop);
    if (roster->servers.empty()) return PublishedText{std::nullopt, kNoServer, false};
    const uint64_t bound = std::max<uint64_t>(policy_.retries, roster->servers.size());
    Walk walk(*roster, policy_);
    std::size_t server = walk.First();
    std::optional<PublishedText> missing;
    std::optional<PublishedText> latestFailure;
    for (uint64_t j = 0;; ++j) {
        PublishedText result = roster->servers[server]->ReadText(name, stop);
        if (result.text) {
            walk.Answered(server);
            return result;
        }
        if (stop.stop_requested()) return result;
        const bool connectionFailed = result.connectionFailed && !result.missing;
        if (result.missing) {
            missing = result;
        } else {
            if (policy_.attemptFailed) policy_.attemptFailed(roster->servers[server]->Location(), result.error);
            latestFailure = result;
        }
        // Definitely absent wherever it could be asked.
        if (walk.Failed(server, result.missing, connectionFailed)) return std::move(*missing);
        if (j >= bound) return latestFailure ? std::move(*latestFailure) : std::move(result);
        const std::size_t next = walk.Next(server);
        // A server without the file needs no pause: the next one may have it right away. Nor does
        // one that could not be reached when the next has not been asked yet in this call.
        const bool pause = !result.missing && !(connectionFailed && !walk.Tried(next));
        if (pause && !Pause(stop)) return PublishedText{std::nullopt, "Stopped.", false};
        server = next;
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

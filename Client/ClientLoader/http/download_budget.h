// DownloadBudget: the player's download limit, one budget that every download of the launcher draws
// from, and BudgetedHttpClient, the client that makes each received block wait for its share.
//
// The limit is a token bucket over all connections together, not a cap per connection: eight
// workers with a limit of 5 MB/s get 5 MB/s between them, however many of them run. The budget is
// drawn after a block has arrived and before it is handed on, so a throttled download stops
// reading its socket and the sender slows down through TCP's own flow control.
//
// Threads: a DownloadBudget is shared by every thread that downloads; SetLimit may come from any
// thread (the UI thread) and takes effect at once, also for a block already waiting. TokenBucket
// is the plain arithmetic behind it, with the time passed in; it is not thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "http/http_client.h"

namespace Tav::Launcher {

// A bucket that fills at `rate` bytes per second up to `burst` bytes. Taking a block larger than
// what is in the bucket is allowed whenever the bucket is not empty: the bucket then goes into
// debt and the next taker waits until it is paid back, so blocks of any size pass and the long-run
// rate is exact.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // No limit until SetRate.
    TokenBucket() = default;

    // `bytesPerSecond` 0 is no limit. A new rate starts with an empty bucket, and an idle bucket
    // fills up to a twentieth of a second's worth of bytes only: a download that starts after a
    // pause must not show the player a speed above the limit. (The debt lets blocks of any size
    // through, so the bucket need not hold a whole block.)
    void SetRate(uint64_t bytesPerSecond, Clock::time_point now);
    [[nodiscard]] uint64_t Rate() const { return rate_; }

    // Takes `bytes` at `now` when the bucket is not empty and returns zero; otherwise takes
    // nothing and returns how long to wait before asking again.
    [[nodiscard]] Clock::duration Take(uint64_t bytes, Clock::time_point now);

private:
    void Refill(Clock::time_point now);

    uint64_t rate_ = 0;
    // Bytes in the bucket; negative while in debt. A double: at 1 byte/s or 10 GB/s a
    // microsecond's worth must neither vanish nor overflow.
    double tokens_ = 0;
    double burst_ = 0;
    Clock::time_point last_{};
};

class DownloadBudget {
public:
    // `bytesPerSecond` 0 is no limit.
    explicit DownloadBudget(uint64_t bytesPerSecond = 0);
    DownloadBudget(const DownloadBudget&) = delete;
    DownloadBudget& operator=(const DownloadBudget&) = delete;

    // Changes the limit at once; a block waiting under the old limit is judged again.
    void SetLimit(uint64_t bytesPerSecond);
    [[nodiscard]] uint64_t Limit() const;

    // Waits until `bytes` fit the budget and takes them: true, or false when `stop` was requested
    // first (then nothing was taken). Returns at once without a limit.
    [[nodiscard]] bool Take(uint64_t bytes, std::stop_token stop);

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    TokenBucket bucket_;
};

// Passes every Get to `inner` and makes each block of the body wait for `budget` before the
// caller's callback sees it. A stop request ends a wait at once, as Stopped.
class BudgetedHttpClient final : public IHttpClient {
public:
    BudgetedHttpClient(std::shared_ptr<IHttpClient> inner, std::shared_ptr<DownloadBudget> budget);

    [[nodiscard]] HttpResult Get(std::string_view url, uint64_t offset, const HttpBodyCallback& body,
                                 std::stop_token stop, std::optional<uint64_t> length = std::nullopt) override;

private:
    std::shared_ptr<IHttpClient> inner_;
    std::shared_ptr<DownloadBudget> budget_;
};

}  // namespace Tav::Launcher

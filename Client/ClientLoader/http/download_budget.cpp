/*
 * Throttles downloads to one byte rate shared by all callers. BudgetedHttpClient wraps each body
 * block so that DownloadBudget::Take must succeed before the caller's callback runs.
 * DownloadBudget guards a single TokenBucket with a mutex and sleeps on a condition variable for
 * the wait the bucket reports. SetLimit resets the bucket and wakes sleepers, which then ask again
 * under the new rate.
 */
#include "http/download_budget.h"

#include <algorithm>
#include <utility>

namespace Tav::Launcher {

void TokenBucket::SetRate(uint64_t bytesPerSecond, Clock::time_point now) {
    rate_ = bytesPerSecond;
    // At 5000000 bytes/s the bucket holds at most 250000 bytes.
    burst_ = static_cast<double>(bytesPerSecond) / 20;
    tokens_ = 0;
    last_ = now;
}

void TokenBucket::Refill(Clock::time_point now) {
    // Time that stands still or runs backwards adds nothing and keeps last_, so no interval is
    // credited twice.
    if (now <= last_) {
        return;
    }
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + seconds * static_cast<double>(rate_));
    last_ = now;
}

TokenBucket::Clock::duration TokenBucket::Take(uint64_t bytes, Clock::time_point now) {
    if (rate_ == 0) {
        return Clock::duration::zero();
    }
    Refill(now);
    // Any positive balance lets the whole block pass and may drive tokens_ negative: 50 tokens and
    // a 1050-byte block leave -1000.
    if (tokens_ > 0) {
        tokens_ -= static_cast<double>(bytes);
        return Clock::duration::zero();
    }
    // Until the debt is paid and a little is in the bucket again; at least a microsecond, so
    // that a caller never spins.
    const double seconds = -tokens_ / static_cast<double>(rate_);
    // At rate 1000 a balance of -1000 gives one second; a balance of exactly zero gives the
    // one-microsecond floor.
    const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return std::max<Clock::duration>(wait, std::chrono::microseconds(1));
}

DownloadBudget::DownloadBudget(uint64_t bytesPerSecond) {
    bucket_.SetRate(bytesPerSecond, TokenBucket::Clock::now());
}

void DownloadBudget::SetLimit(uint64_t bytesPerSecond) {
    {
        const std::lock_guard lock(mutex_);
        // Returning early keeps the balance, since SetRate would empty the bucket and also wipe
        // any debt.
        if (bucket_.Rate() == bytesPerSecond) {
            return;
        }
        bucket_.SetRate(bytesPerSecond, TokenBucket::Clock::now());
    }
    changed_.notify_all();
}

uint64_t DownloadBudget::Limit() const {
    const std::lock_guard lock(mutex_);
    return bucket_.Rate();
}

bool DownloadBudget::Take(uint64_t bytes, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop.stop_requested()) {
            return false;
        }
        const TokenBucket::Clock::duration wait = bucket_.Take(bytes, TokenBucket::Clock::now());
        if (wait == TokenBucket::Clock::duration::zero()) {
            return true;
        }
        // Woken early by a new limit or a stop; either way the bucket is asked again.
        const uint64_t rate = bucket_.Rate();
        // wait_until unlocks mutex_ while it sleeps, so SetLimit and other takers can proceed; the
        // predicate stops a spurious wakeup from ending the sleep early.
        changed_.wait_until(lock, stop, TokenBucket::Clock::now() + wait,
                            [&] { return bucket_.Rate() != rate; });
    }
}

BudgetedHttpClient::BudgetedHttpClient(std::shared_ptr<IHttpClient> inner, std::shared_ptr<DownloadBudget> budget)
    : inner_(std::move(inner)), budget_(std::move(budget)) {}

HttpResult BudgetedHttpClient::Get(std::string_view url, uint64_t offset, const HttpBodyCallback& body,
                                   std::stop_token stop, std::optional<uint64_t> length) {
    const HttpBodyCallback budgeted = [&](const HttpResponseHead& head, std::span<const char> block) {
        // When Take returns false on a stop, the && skips the caller's callback and returns false.
        return budget_->Take(block.size(), stop) && body(head, block);
    };
    return inner_->Get(url, offset, budgeted, stop, length);
}

}  // namespace Tav::Launcher

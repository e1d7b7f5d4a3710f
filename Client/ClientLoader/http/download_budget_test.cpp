#include "http/download_budget.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

using Clock = TokenBucket::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Takers that take `block` bytes whenever the bucket lets them, over `span` of simulated time:
// the bytes they got.
uint64_t TakeFor(TokenBucket& bucket, Clock::time_point start, Clock::duration span, uint64_t block) {
    uint64_t taken = 0;
    for (Clock::time_point now = start; now < start + span;) {
        const Clock::duration wait = bucket.Take(block, now);
        if (wait == Clock::duration::zero()) {
            taken += block;
        } else {
            now += wait;
        }
    }
    return taken;
}

TEST(TokenBucketTest, WithoutARateEverythingPassesAtOnce) {
    TokenBucket bucket;
    EXPECT_EQ(bucket.Take(UINT64_MAX, Clock::now()), Clock::duration::zero());
    bucket.SetRate(1000, Clock::now());
    bucket.SetRate(0, Clock::now());
    EXPECT_EQ(bucket.Take(UINT64_MAX, Clock::now()), Clock::duration::zero());
}

TEST(TokenBucketTest, TheLongRunRateIsTheLimitForBlocksOfAnySize) {
    // Small blocks, blocks the size of curl's buffer, and blocks far larger than the bucket.
    for (const uint64_t block : {100ULL, 16384ULL, 3000000ULL}) {
        SCOPED_TRACE(block);
        const Clock::time_point start{};
        TokenBucket bucket;
        bucket.SetRate(5000000, start);
        const uint64_t taken = TakeFor(bucket, start, seconds(30), block);
        // 30 s at 5 MB/s, give or take the one block that may go into debt at the end.
        EXPECT_GE(taken, 150000000U - block);
        EXPECT_LE(taken, 150000000U + block);
    }
}

TEST(TokenBucketTest, ADebtIsWaitedForInFull) {
    const Clock::time_point start{};
    TokenBucket bucket;
    bucket.SetRate(1000, start);
    // A new limit starts empty: nothing passes above the limit from the first moment.
    EXPECT_NE(bucket.Take(1, start), Clock::duration::zero());
    // A twentieth of a second later 50 bytes are in the bucket: a block of 1050 passes and
    // leaves a debt of one second.
    const Clock::time_point filled = start + milliseconds(50);
    EXPECT_EQ(bucket.Take(1050, filled), Clock::duration::zero());
    const Clock::duration wait = bucket.Take(1, filled);
    EXPECT_GE(wait, milliseconds(999));
    EXPECT_LE(wait, milliseconds(1001));
    EXPECT_NE(bucket.Take(1, filled + milliseconds(900)), Clock::duration::zero());
    EXPECT_EQ(bucket.Take(1, filled + wait + milliseconds(1)), Clock::duration::zero());
    // Time that runs backwards (a clock read on two threads) changes nothing.
    EXPECT_NE(bucket.Take(1, start), Clock::duration::zero());
}

TEST(TokenBucketTest, AnIdleBucketSavesATwentiethOfASecondAtMost) {
    const Clock::time_point start{};
    TokenBucket bucket;
    bucket.SetRate(1000, start);
    // An hour without downloads: the next burst is still 50 bytes.
    const Clock::time_point later = start + std::chrono::hours(1);
    EXPECT_EQ(bucket.Take(50, later), Clock::duration::zero());
    EXPECT_NE(bucket.Take(1, later), Clock::duration::zero());
}

TEST(DownloadBudgetTest, AStopOrANewLimitEndsAWaitAtOnce) {
    // 1 byte per second: after the first megabyte the next block waits for days.
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop);
        DownloadBudget budget(1);
        std::stop_source source;
        ASSERT_TRUE(budget.Take(1000000, source.get_token()));
        auto waiting = std::async(std::launch::async, [&] { return budget.Take(1000, source.get_token()); });
        ASSERT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout);
        if (stop) {
            source.request_stop();
        } else {
            budget.SetLimit(0);
        }
        ASSERT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready);
        EXPECT_EQ(waiting.get(), !stop);
        EXPECT_EQ(budget.Limit(), stop ? 1U : 0U);
    }
}

// Hands the body over in the blocks it was given, and stops when the callback says so.
class BlockClient final : public IHttpClient {
public:
    explicit BlockClient(std::vector<std::string> blocks) : blocks_(std::move(blocks)) {}
    HttpResult Get(std::string_view, uint64_t, const HttpBodyCallback& body, std::stop_token,
                   std::optional<uint64_t>) override {
        HttpResponseHead head;
        head.status = 200;
        for (const std::string& block : blocks_) {
            if (!body(head, block)) {
                return HttpResult{HttpOutcome::Stopped, head, {}};
            }
        }
        return HttpResult{HttpOutcome::Ok, head, {}};
    }

private:
    std::vector<std::string> blocks_;
};

TEST(BudgetedHttpClientTest, PassesTheBodyOnAndAStopEndsAThrottledDownload) {
    auto budget = std::make_shared<DownloadBudget>();
    BudgetedHttpClient client(std::make_shared<BlockClient>(std::vector<std::string>{"abc", "def"}), budget);
    std::string received;
    const auto append = [&](const HttpResponseHead&, std::span<const char> block) {
        received.append(block.data(), block.size());
        return true;
    };
    EXPECT_EQ(client.Get("http://localhost/x", 0, append, {}).outcome, HttpOutcome::Ok);
    EXPECT_EQ(received, "abcdef");

    // Limited to 1 byte/s, the second block waits until the stop.
    budget->SetLimit(1);
    received.clear();
    std::stop_source stop;
    auto download = std::async(std::launch::async, [&] { return client.Get("http://localhost/x", 0, append, stop.get_token()); });
    ASSERT_EQ(download.wait_for(milliseconds(100)), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(download.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(download.get().outcome, HttpOutcome::Stopped);
    EXPECT_EQ(received, "abc");
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Tests the news request URL and the retry loop of FetchNews, with scripted fakes in place of the
 * HTTP layer and the sleep, plus one real-clock check of SleepSteadily. Each retry case feeds a
 * queue of answers to the fake GET, records every URL it is asked for and every pause requested,
 * then compares them with the expected body, request count and pause list.
 */
#include "window/news_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace Tav::Launcher {
namespace {

// With only appId set, the host falls back to the store's default; a named host with its port goes
// in as given, before the same path and query.
TEST(NewsFeedTest, AsksTheStoreForTenFullItemsAsJson) {
    EXPECT_EQ(NewsRequestUrl({.appId = "2716310"}),
              "https://api.steampowered.com/ISteamNews/GetNewsForApp/v2/"
              "?appid=2716310&count=10&maxlength=0&format=json");
    EXPECT_EQ(NewsRequestUrl({.host = "127.0.0.1:8443", .appId = "7"}),
              "https://127.0.0.1:8443/ISteamNews/GetNewsForApp/v2/"
              "?appid=7&count=10&maxlength=0&format=json");
}

// Each case scripts the answers of successive attempts (nothing = a failed attempt) and
// expects the result, the number of requests and the pauses between them.
TEST(NewsFeedTest, TriesThreeTimesWithAPauseBeforeTheSecondAndTheThird) {
    using Answers = std::deque<std::optional<std::string>>;
    const struct {
        const char* what;
        Answers answers;
        std::optional<std::string> result;
        // How many times `get` must be called; the expected pauses are one fewer, each kNewsPause.
        size_t requests;
    } cases[] = {
        {"first attempt answers", {"{\"appnews\":{}}"}, "{\"appnews\":{}}", 1},
        {"an empty body is a body", {""}, "", 1},
        {"second attempt answers", {std::nullopt, "b"}, "b", 2},
        {"third attempt answers", {std::nullopt, std::nullopt, "c"}, "c", 3},
        {"every attempt fails", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A mutable copy, since `cases` is const and the fake GET pops answers off the front.
        Answers answers = c.answers;
        std::vector<std::string> urls;
        std::vector<std::chrono::milliseconds> pauses;
        const NewsGet get = [&](const std::string& url) -> std::optional<std::string> {
            urls.push_back(url);
            // An empty queue means FetchNews asked more often than the case scripted, for example
            // a fourth attempt.
            if (answers.empty()) {
                ADD_FAILURE() << "a request after the last attempt";
                return std::nullopt;
            }
            std::optional<std::string> answer = answers.front();
            answers.pop_front();
            return answer;
        };
        const auto pause = [&](std::chrono::milliseconds ms) { pauses.push_back(ms); };
        // The "empty body" case proves "" counts as an answer: it is returned after one request
        // with no retry, unlike nullopt.
        EXPECT_EQ(FetchNews({.appId = "1"}, get, pause), c.result);
        EXPECT_EQ(urls.size(), c.requests);
        // Every attempt repeats the same URL, built from the same settings.
        for (const std::string& url : urls) EXPECT_EQ(url, NewsRequestUrl({.appId = "1"}));
        // Trace: "third attempt answers" gives 3 requests and two pauses of 3000 ms, and "every
        // attempt fails" also gives two, so no pause comes after the last failure; a one-request
        // case expects an empty list.
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.requests - 1, kNewsPause));
    }
}

// This runs on the real steady clock, so only a lower bound is checked; the sleep may overrun.
TEST(NewsFeedTest, SleepSteadilyWaitsAtLeastThePause) {
    const auto start = std::chrono::steady_clock::now();
    SleepSteadily(std::chrono::milliseconds(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace Tav::Launcher

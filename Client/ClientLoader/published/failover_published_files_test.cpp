#include "published/failover_published_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "published/folder_published_files.h"
#include "published/http_published_files.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;

// A source whose answers are scripted; records each call with its own name in `log`.
class ScriptedSource final : public IPublishedFiles {
public:
    enum class Answer { Ok, Missing, Failure, RangesUnsupported, Stop };

    ScriptedSource(std::string name, Answer answer, std::vector<std::string>& log)
        : name_(std::move(name)), answer_(answer), log_(log) {}

    std::string Location() const override { return name_; }
    PublishedText ReadText(std::string_view, std::stop_token) override {
        Record();
        switch (answer_) {
            case Answer::Ok:
                return PublishedText{"text of " + name_, {}, false};
            case Answer::Missing:
                return PublishedText{std::nullopt, "none at " + name_, true};
            default:
                return PublishedText{std::nullopt, "failure at " + name_, false};
        }
    }
    FetchResult Fetch(std::string_view, const std::filesystem::path&, uint64_t, std::stop_token,
                      const FetchProgress&) override {
        return Result();
    }
    bool SupportsRanges() const override { return supportsRanges; }
    FetchResult FetchRange(std::string_view, const std::filesystem::path&, uint64_t, uint64_t, std::stop_token,
                           const FetchProgress&) override {
        return Result();
    }

    bool supportsRanges = true;

private:
    // Several threads may call one source, or sources sharing one log.
    void Record() {
        static std::mutex mutex;
        const std::lock_guard lock(mutex);
        log_.push_back(name_);
    }

    FetchResult Result() {
        Record();
        switch (answer_) {
            case Answer::Ok:
                return FetchResult{FetchStatus::Ok, {}, 7, false};
            case Answer::Stop:
                return FetchResult{FetchStatus::Stopped, {}, 0, false};
            case Answer::RangesUnsupported:
                return FetchResult{FetchStatus::Failed, "whole at " + name_, 0, true};
            default:
                return FetchResult{FetchStatus::Failed, "failure at " + name_, 3, false};
        }
    }

    std::string name_;
    Answer answer_;
    std::vector<std::string>& log_;
};

using Answer = ScriptedSource::Answer;

class FailoverTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedSource> Source(const std::string& name, Answer answer) {
        return std::make_shared<ScriptedSource>(name, answer, log_);
    }
    ServerLister ListerOf(std::vector<std::shared_ptr<IPublishedFiles>> servers) {
        return [this, servers](std::stop_token) {
            ++listed_;
            return servers;
        };
    }
    FailoverPolicy CountingPolicy(uint32_t retries) {
        FailoverPolicy policy;
        policy.retries = retries;
        policy.waitHook = [this](std::chrono::milliseconds delay, std::stop_token) {
            EXPECT_EQ(delay, 3000ms);
            log_.push_back("pause");
            return true;
        };
        return policy;
    }

    std::vector<std::string> log_;
    std::atomic<int> listed_{0};
};

TEST_F(FailoverTest, FetchTriesTheServersInOrderWithinTheBound) {
    struct Case {
        uint32_t retries;
        std::vector<Answer> answers;
        std::vector<std::string> log;
        FetchStatus status;
        std::string error;
    };
    const Case cases[] = {
        {3, {Answer::Failure}, {"s0", "pause", "s0", "pause", "s0", "pause", "s0"}, FetchStatus::Failed, "failure at s0"},
        {3,
         {Answer::Failure, Answer::Failure, Answer::Failure, Answer::Failure, Answer::Failure},
         {"s0", "pause", "s1", "pause", "s2", "pause", "s3", "pause", "s4", "pause", "s0"},
         FetchStatus::Failed,
         "failure at s0"},
        {0, {Answer::Failure}, {"s0", "pause", "s0"}, FetchStatus::Failed, "failure at s0"},
        {0, {Answer::Failure, Answer::Failure, Answer::Failure}, {"s0", "pause", "s1", "pause", "s2", "pause", "s0"},
         FetchStatus::Failed, "failure at s0"},
        {3, {Answer::Failure, Answer::Ok}, {"s0", "pause", "s1"}, FetchStatus::Ok, ""},
        {3, {Answer::RangesUnsupported, Answer::Ok}, {"s0"}, FetchStatus::Failed, "whole at s0"},
        {3, {Answer::Stop, Answer::Ok}, {"s0"}, FetchStatus::Stopped, ""},
    };
    for (const Case& c : cases) {
        log_.clear();
        std::vector<std::shared_ptr<IPublishedFiles>> servers;
        for (std::size_t i = 0; i < c.answers.size(); ++i) servers.push_back(Source("s" + std::to_string(i), c.answers[i]));
        FailoverPublishedFiles source(Source("primary", Answer::Ok), ListerOf(servers), CountingPolicy(c.retries));
        const FetchResult result = source.FetchRange("f", "d", 0, 10, {}, {});
        EXPECT_EQ(log_, c.log);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.rangesUnsupported, c.answers[0] == Answer::RangesUnsupported);
        log_.clear();
        EXPECT_EQ(source.Fetch("f", "d", 10, {}, {}).status, c.status);
        EXPECT_EQ(log_, c.log);
    }
}

TEST_F(FailoverTest, ReadTextMissingEverywhereNeedsNoPause) {
    struct Case {
        std::vector<Answer> answers;
        std::vector<std::string> log;
        bool missing;
        std::string error;
    };
    const Case cases[] = {
        {{Answer::Missing, Answer::Missing}, {"s0", "s1"}, true, "none at s1"},
        {{Answer::Missing}, {"s0"}, true, "none at s0"},
        // A mix of absent and failing servers ends with the latest real failure at the bound.
        {{Answer::Missing, Answer::Failure}, {"s0", "s1", "pause", "s0", "s1"}, false, "failure at s1"},
        {{Answer::Failure, Answer::Missing}, {"s0", "pause", "s1", "s0", "pause", "s1"}, false, "failure at s0"},
        {{Answer::Failure, Answer::Ok}, {"s0", "pause", "s1"}, false, ""},
    };
    for (const Case& c : cases) {
        log_.clear();
        std::vector<std::shared_ptr<IPublishedFiles>> servers;
        for (std::size_t i = 0; i < c.answers.size(); ++i) servers.push_back(Source("s" + std::to_string(i), c.answers[i]));
        FailoverPublishedFiles source(nullptr, ListerOf(servers), CountingPolicy(3));
        const PublishedText result = source.ReadText("f", {});
        EXPECT_EQ(log_, c.log);
        EXPECT_EQ(result.missing, c.missing);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST_F(FailoverTest, ServersLoadOnceAndFallBackToThePrimary) {
    // Nothing listed: the primary serves, with the same retries.
    FailoverPublishedFiles empty(Source("primary", Answer::Failure), ListerOf({}), CountingPolicy(1));
    EXPECT_EQ(empty.Fetch("f", "d", 1, {}, {}).error, "failure at primary");
    EXPECT_EQ(log_, (std::vector<std::string>{"primary", "pause", "primary"}));

    // No primary and no servers.
    FailoverPublishedFiles nothing(nullptr, ListerOf({}), CountingPolicy(1));
    EXPECT_EQ(nothing.Fetch("f", "d", 1, {}, {}).error, "No download server is listed.");
    const PublishedText text = nothing.ReadText("f", {});
    EXPECT_EQ(text.error, "No download server is listed.");
    EXPECT_FALSE(text.missing);
    EXPECT_EQ(nothing.Location(), "");

    // Many first callers at once: one load.
    listed_ = 0;
    auto slow = [this](std::stop_token) {
        ++listed_;
        std::this_thread::sleep_for(50ms);
        return std::vector<std::shared_ptr<IPublishedFiles>>{Source("s0", Answer::Ok)};
    };
    FailoverPublishedFiles shared(Source("primary", Answer::Ok), slow, CountingPolicy(1));
    EXPECT_FALSE(shared.SupportsRanges() == false);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(*shared.ReadText("f", {}).text, "text of s0"); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(listed_.load(), 1);
    EXPECT_EQ(shared.Location(), "primary");
}

TEST_F(FailoverTest, AStopDuringTheLoadUsesThePrimaryAndLoadsLater) {
    std::stop_source stop;
    auto lister = [&](std::stop_token) {
        ++listed_;
        if (listed_ == 1) {
            stop.request_stop();
            return std::vector<std::shared_ptr<IPublishedFiles>>{};
        }
        return std::vector<std::shared_ptr<IPublishedFiles>>{Source("s0", Answer::Ok)};
    };
    FailoverPublishedFiles source(Source("primary", Answer::Ok), lister, CountingPolicy(1));
    EXPECT_EQ(*source.ReadText("f", stop.get_token()).text, "text of primary");
    EXPECT_EQ(*source.ReadText("f", {}).text, "text of s0");
    EXPECT_EQ(listed_.load(), 2);
}

TEST_F(FailoverTest, SupportsRangesAsksEveryLoadedServer) {
    auto primary = Source("primary", Answer::Ok);
    auto plain = Source("s1", Answer::Ok);
    plain->supportsRanges = false;
    FailoverPublishedFiles source(primary, ListerOf({Source("s0", Answer::Ok), plain}), CountingPolicy(1));
    EXPECT_TRUE(source.SupportsRanges());  // not loaded yet: the primary's answer
    (void)source.ReadText("f", {});
    EXPECT_FALSE(source.SupportsRanges());
}

TEST_F(FailoverTest, StopsEndPausesAtOnce) {
    // The built-in wait with the composition's pause, stopped from another thread.
    FailoverPolicy policy;
    policy.retryDelay = 600000ms;
    FailoverPublishedFiles source(Source("primary", Answer::Failure), ListerOf({}), policy);
    for (const bool readText : {false, true}) {
        std::stop_source stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            stop.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        if (readText) {
            const PublishedText text = source.ReadText("f", stop.get_token());
            EXPECT_EQ(text.error, "Stopped.");
            EXPECT_FALSE(text.text.has_value());
        } else {
            const FetchResult result = source.Fetch("f", "d", 1, stop.get_token(), {});
            EXPECT_EQ(result.status, FetchStatus::Stopped);
            EXPECT_EQ(result.error, "");
            EXPECT_EQ(result.resumedFrom, 3u);  // the last attempt's
        }
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    }

    // A hook that says "stop".
    FailoverPolicy refusing;
    refusing.waitHook = [](std::chrono::milliseconds, std::stop_token) { return false; };
    FailoverPublishedFiles hooked(Source("primary", Answer::Failure), ListerOf({}), refusing);
    EXPECT_EQ(hooked.Fetch("f", "d", 1, {}, {}).status, FetchStatus::Stopped);
    EXPECT_EQ(hooked.ReadText("f", {}).error, "Stopped.");

    // No pause at all when the delay is 0.
    FailoverPolicy immediate;
    immediate.retryDelay = 0ms;
    FailoverPublishedFiles quick(Source("primary", Answer::Failure), ListerOf({}), immediate);
    EXPECT_EQ(quick.Fetch("f", "d", 1, {}, {}).error, "failure at primary");
}

TEST(OpenPublishedFilesTest, ChoosesTheSourceByTheLocation) {
    struct Case {
        const char* location;
        bool http;
    };
    const Case cases[] = {
        {"http://d.example/ue", true}, {"HTTPS://D.EXAMPLE/ue", true}, {"hTTp://x", true},
        {"http:/", false},             {"https:/x", false},            {"ftp://d.example/", false},
        {"/srv/publish", false},       {"publish", false},             {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsHttpLocation(c.location), c.http) << c.location;
        const std::shared_ptr<IPublishedFiles> source = OpenPublishedFiles(c.location, nullptr, FailoverPolicy{});
        EXPECT_EQ(dynamic_cast<FailoverPublishedFiles*>(source.get()) != nullptr, c.http) << c.location;
        EXPECT_EQ(dynamic_cast<FolderPublishedFiles*>(source.get()) != nullptr, !c.http) << c.location;
    }
    EXPECT_EQ(OpenPublishedFiles("https://d.example/ue/?k=1", nullptr, FailoverPolicy{})->Location(), "https://d.example/ue");
}

}  // namespace
}  // namespace Tav::Launcher

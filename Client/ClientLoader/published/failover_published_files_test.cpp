/*
 * Checks the failover source against scripted servers: which servers each call asks, in what
 * order, where it pauses and what it returns. ScriptedSource and FailoverTest cover the retry
 * bound, the early ends (success, stop, ranges unsupported, a local disk failure), files missing
 * on some servers, the one-time list load with its fallback to the primary, and stops that cut a
 * pause short. FakeServer and FakeServers add servers that fail at the connection level and a fake
 * clock that only the pauses and the test move on, so the pass-over can be traced call by call.
 * Each attempt appends its server's name, and each pause "pause", to a log that the test compares
 * whole. The last test checks which kind of source OpenPublishedFiles builds for a location.
 */
#include "published/failover_published_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "published/folder_published_files.h"
#include "published/http_published_files.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;

// A source whose answers are scripted; records each call with its own name in `log`.
class ScriptedSource final : public IPublishedFiles {
public:
    // Failure is never a connection failure: the cases below pause after it even before a server
    // not yet tried. Stop, RangesUnsupported and LocalFailure only differ from it in fetches.
    enum class Answer { Ok, Missing, Failure, RangesUnsupported, Stop, LocalFailure };

    ScriptedSource(std::string name, Answer answer, std::vector<std::string>& log)
        : name_(std::move(name)), answer_(answer), log_(log) {}

    std::string Location() const override { return name_; }
    PublishedText ReadText(std::string_view, std::stop_token) override {
        Record();
        // Only Ok and Missing differ here; every other answer, Stop and LocalFailure included,
        // reads as a plain failure.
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
    // Public so that a test can make one listed server refuse ranges.
    bool SupportsRanges() const override { return supportsRanges; }
    FetchResult FetchRange(std::string_view, const std::filesystem::path&, uint64_t, uint64_t, std::stop_token,
                           const FetchProgress&) override {
        return Result();
    }

    bool supportsRanges = true;

private:
    // Several threads may call one source, or sources sharing one log.
    void Record() {
        // Static: one lock for every instance, since several sources write to the same log through
        // their references.
        static std::mutex mutex;
        const std::lock_guard lock(mutex);
        log_.push_back(name_);
    }

    FetchResult Result() {
        Record();
        switch (answer_) {
            case Answer::Ok:
                // Success carries resumedFrom 7 and a failure 3, so a test can tell whose result
                // came back; the stop test expects the 3 of the last failed attempt.
                return FetchResult{FetchStatus::Ok, {}, 7, false};
            case Answer::Stop:
                return FetchResult{FetchStatus::Stopped, {}, 0, false};
            case Answer::RangesUnsupported:
                // FetchWithFailover returns this at once after noting the server answered, leaving
                // the caller to switch to whole files.
                return FetchResult{FetchStatus::Failed, "whole at " + name_, 0, true};
            case Answer::LocalFailure:
                // Only localFailure is set among the flags, so the call ends here without trying
                // any other server.
                return FetchResult{FetchStatus::Failed, "disk full at " + name_, 0, false, false, false, true};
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
        // The list is captured by value and each load counted in listed_, so a test can check how
        // often it was loaded.
        return [this, servers](std::stop_token) {
            ++listed_;
            return servers;
        };
    }
    FailoverPolicy CountingPolicy(uint32_t retries) {
        FailoverPolicy policy;
        policy.retries = retries;
        // Logs the pause instead of waiting, and checks that the delay is the policy's default of
        // 3000 ms.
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
    // The bound is max(retries, server count): retries 3 with one server gives 3, so four attempts
    // and three pauses; with five servers it is 5, six attempts ending back at s0; retries 0 with
    // one server gives max(0, 1) = 1, two attempts. In the last case s1's disk failure ends the
    // call before s2 is asked.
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
        // This machine's disk failed: no other server would do better.
        {3, {Answer::LocalFailure, Answer::Ok}, {"s0"}, FetchStatus::Failed, "disk full at s0"},
        {3, {Answer::Failure, Answer::LocalFailure, Answer::Ok}, {"s0", "pause", "s1"}, FetchStatus::Failed,
         "disk full at s1"},
    };
    for (const Case& c : cases) {
        log_.clear();
        std::vector<std::shared_ptr<IPublishedFiles>> servers;
        for (std::size_t i = 0; i < c.answers.size(); ++i) servers.push_back(Source("s" + std::to_string(i), c.answers[i]));
        // The primary answers Ok but is never asked: a non-empty list takes its place.
        FailoverPublishedFiles source(Source("primary", Answer::Ok), ListerOf(servers), CountingPolicy(c.retries));
        const FetchResult result = source.FetchRange("f", "d", 0, 10, {}, {});
        EXPECT_EQ(log_, c.log);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error, c.error);
        // Only a first answer of RangesUnsupported sets the flag, and then the call has ended at
        // s0.
        EXPECT_EQ(result.rangesUnsupported, c.answers[0] == Answer::RangesUnsupported);
        log_.clear();
        // The second call on the same source makes the same attempts, since no failure here is a
        // connection failure and so nothing was passed over.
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
    // With Missing, Missing, s0's miss leaves s1 untried and not passed over, so the walk goes on
    // without a pause and, once every mark is Missing, returns s1's result. With Missing, Failure,
    // s1's plain failure marks it Failed, so missing is never concluded; at j = 3 the bound is
    // reached and the latest real failure, s1's, is returned instead of the miss.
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
        // No primary: the listed servers are all there is.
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
    // Retries 1 with the primary alone gives max(1, 1) = 1: two attempts around one pause.
    EXPECT_EQ(log_, (std::vector<std::string>{"primary", "pause", "primary"}));

    // No primary and no servers.
    FailoverPublishedFiles nothing(nullptr, ListerOf({}), CountingPolicy(1));
    // Neither a list nor a primary leaves the roster empty, so every call fails at once with the
    // same sentence, and ReadText's result is not marked missing.
    EXPECT_EQ(nothing.Fetch("f", "d", 1, {}, {}).error, "No download server is listed.");
    const PublishedText text = nothing.ReadText("f", {});
    EXPECT_EQ(text.error, "No download server is listed.");
    EXPECT_FALSE(text.missing);
    // No primary and an empty roster give an empty location.
    EXPECT_EQ(nothing.Location(), "");

    // Many first callers at once: one load.
    listed_ = 0;
    // Sleeps while Servers holds the lock, so the other three threads wait for this one load
    // instead of starting their own.
    auto slow = [this](std::stop_token) {
        ++listed_;
        std::this_thread::sleep_for(50ms);
        return std::vector<std::shared_ptr<IPublishedFiles>>{Source("s0", Answer::Ok)};
    };
    FailoverPublishedFiles shared(Source("primary", Answer::Ok), slow, CountingPolicy(1));
    // Before any load SupportsRanges takes the primary's answer without calling the lister.
    EXPECT_FALSE(shared.SupportsRanges() == false);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(*shared.ReadText("f", {}).text, "text of s0"); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(listed_.load(), 1);
    // With a primary, Location is the primary's whether or not the list was loaded.
    EXPECT_EQ(shared.Location(), "primary");
}

TEST_F(FailoverTest, AStopDuringTheLoadUsesThePrimaryAndLoadsLater) {
    std::stop_source stop;
    // The first load requests the stop itself and returns nothing, as an interrupted load would:
    // Servers then serves that call from a roster of the primary alone and leaves the list
    // unloaded.
    auto lister = [&](std::stop_token) {
        ++listed_;
        if (listed_ == 1) {
            stop.request_stop();
            return std::vector<std::shared_ptr<IPublishedFiles>>{};
        }
        return std::vector<std::shared_ptr<IPublishedFiles>>{Source("s0", Answer::Ok)};
    };
    FailoverPublishedFiles source(Source("primary", Answer::Ok), lister, CountingPolicy(1));
    // The primary's text comes back although a stop was requested, since ReadText returns text
    // before it looks at the stop.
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
    // Ten minutes: the call can only finish within the 60 s check below if the stop wakes the
    // built-in wait.
    policy.retryDelay = 600000ms;
    FailoverPublishedFiles source(Source("primary", Answer::Failure), ListerOf({}), policy);
    for (const bool readText : {false, true}) {
        std::stop_source stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            // Pause's stop callback sets its flag and wakes the wait, which then returns false.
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
    // A hook returning false counts as a stop even though no stop was requested.
    refusing.waitHook = [](std::chrono::milliseconds, std::stop_token) { return false; };
    FailoverPublishedFiles hooked(Source("primary", Answer::Failure), ListerOf({}), refusing);
    EXPECT_EQ(hooked.Fetch("f", "d", 1, {}, {}).status, FetchStatus::Stopped);
    EXPECT_EQ(hooked.ReadText("f", {}).error, "Stopped.");

    // No pause at all when the delay is 0.
    FailoverPolicy immediate;
    // A delay of 0 skips the wait without a hook: with the default retries the four attempts run
    // back to back and the last failure is returned.
    immediate.retryDelay = 0ms;
    FailoverPublishedFiles quick(Source("primary", Answer::Failure), ListerOf({}), immediate);
    EXPECT_EQ(quick.Fetch("f", "d", 1, {}, {}).error, "failure at primary");
}

// A download server as the failover source sees it: up, or down at the connection level (as a
// refused port is), and without the files named in `absent` (it answers those with 404). Records
// each attempt's server name in a shared log; `onCall` runs inside each attempt.
class FakeServer final : public IPublishedFiles {
public:
    FakeServer(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

    std::string Location() const override { return name_; }
    PublishedText ReadText(std::string_view file, std::stop_token) override {
        Record();
        // connectionFailed set and missing not: the walk marks the server Unreachable and passes
        // it over for the policy's minute.
        if (down) return PublishedText{std::nullopt, "Cannot reach " + name_ + ".", false, true};
        // missing set: no pause follows, and the file is missing once every server that answered
        // says so.
        if (absent.contains(std::string(file))) {
            return PublishedText{std::nullopt, name_ + " answered HTTP 404 for " + std::string(file) + ".", true, false};
        }
        return PublishedText{"text of " + name_, {}, false};
    }
    FetchResult Fetch(std::string_view file, const std::filesystem::path&, uint64_t, std::stop_token,
                      const FetchProgress&) override {
        return Result(file);
    }
    bool SupportsRanges() const override { return true; }
    FetchResult FetchRange(std::string_view file, const std::filesystem::path&, uint64_t, uint64_t, std::stop_token,
                           const FetchProgress&) override {
        return Result(file);
    }

    std::atomic<bool> down{false};
    std::set<std::string> absent;
    // Runs inside the next attempt, once.
    std::function<void()> onCall;
    // Counts every attempt, including those made from inside onCall.
    std::atomic<int> calls{0};

private:
    void Record() {
        ++calls;
        {
            static std::mutex mutex;
            const std::lock_guard lock(mutex);
            log_.push_back(name_);
        }
        if (onCall) {
            // Moved out and cleared before it runs, so a call made from inside it finds onCall
            // empty and does not run it again.
            const std::function<void()> call = std::move(onCall);
            onCall = nullptr;
            call();
        }
    }
    FetchResult Result(std::string_view file) {
        Record();
        if (down) return FetchResult{FetchStatus::Failed, "Cannot reach " + name_ + ".", 0, false, false, true};
        if (absent.contains(std::string(file))) {
            return FetchResult{FetchStatus::Failed, name_ + " answered HTTP 404 for " + std::string(file) + ".", 0, false,
                               true, false};
        }
        return FetchResult{FetchStatus::Ok, {}, 0, false};
    }

    std::string name_;
    std::vector<std::string>& log_;
};

// The servers s0, s1, ... behind one failover source with the composition's policy, on a fake
// clock that the pauses (logged as "pause") move on by their 3 s.
class FakeServers {
public:
    explicit FakeServers(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) servers.push_back(std::make_shared<FakeServer>("s" + std::to_string(i), log));
        FailoverPolicy policy;
        policy.waitHook = [this](std::chrono::milliseconds delay, std::stop_token) {
            log.push_back("pause");
            // The pause only moves the fake clock on by its delay, 3 s by default, so every
            // pass-over end can be worked out exactly.
            now += delay;
            return true;
        };
        policy.clock = [this] { return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(); };
        // Reported failures are stored under the lock, as calls may come from several threads.
        policy.attemptFailed = [this](std::string_view location, std::string_view error) {
            const std::lock_guard lock(mutex);
            failures.push_back(std::string(location) + ": " + std::string(error));
        };
        std::vector<std::shared_ptr<IPublishedFiles>> listed(servers.begin(), servers.end());
        // No primary: the listed servers are the only ones, loaded on the first call.
        source = std::make_shared<FailoverPublishedFiles>(nullptr, [listed](std::stop_token) { return listed; }, policy);
    }

    std::vector<std::string> log;
    std::mutex mutex;
    std::vector<std::string> failures;  // what attemptFailed reported
    std::chrono::nanoseconds now{1000s};  // a monotonic clock need not start at 0
    std::vector<std::shared_ptr<FakeServer>> servers;
    std::shared_ptr<FailoverPublishedFiles> source;
};

// Each scenario is a series of calls on one source; each call is made at its time (seconds from
// the scenario's start, on the fake clock) with the servers listed in `down` down, and shows its
// attempts and pauses and its outcome.
TEST(FailoverHealthTest, ServersThatFailToConnectArePassedOverForAMinute) {
    enum class Call { ReadText, Fetch, FetchRange };
    struct Step {
        int at;                         // seconds
        std::string down;               // indexes of the servers that are down, "01" for s0 and s1
        Call call;
        std::string file;               // "f" is everywhere; "m" is absent where the scenario says
        std::vector<std::string> log;   // attempts and pauses
        std::string outcome;            // "text of sN", "ok", "missing: " error or "failed: " error
    };
    struct Scenario {
        std::string title;
        std::size_t servers;
        std::string absentOn;  // indexes of the servers without "m"
        std::vector<Step> steps;
    };
    using L = std::vector<std::string>;
    // In "all dead" at 0 s, s0 and s1 fail to connect and are passed over until 60 s; s1 is asked
    // without a pause as it was untried. With both passed over, Choose falls back to its starting
    // server, both already tried, so the next two attempts are each paused, and the fourth reaches
    // the bound max(3, 2) = 3.
    const Scenario scenarios[] = {
        {"all healthy: the first server carries the load",
         2,
         "",
         {{0, "", Call::ReadText, "f", L{"s0"}, "text of s0"},
          {1, "", Call::Fetch, "f", L{"s0"}, "ok"},
          {2, "", Call::FetchRange, "f", L{"s0"}, "ok"}}},
        {"dead first: one failed attempt without a pause, then the second from the start",
         2,
         "",
         {{0, "0", Call::ReadText, "f", L{"s0", "s1"}, "text of s1"},
          {1, "0", Call::Fetch, "f", L{"s1"}, "ok"},
          {2, "0", Call::FetchRange, "f", L{"s1"}, "ok"},
          {59, "0", Call::ReadText, "f", L{"s1"}, "text of s1"}}},
        {"dead second: never asked while the first answers",
         3,
         "",
         {{0, "1", Call::ReadText, "f", L{"s0"}, "text of s0"},
          {1, "01", Call::Fetch, "f", L{"s0", "s1", "s2"}, "ok"},
          {2, "01", Call::ReadText, "f", L{"s2"}, "text of s2"}}},
        {"all dead: every server is tried within the bound, every call",
         2,
         "",
         {{0, "01", Call::ReadText, "f", L{"s0", "s1", "pause", "s0", "pause", "s1"}, "failed: Cannot reach s1."},
          {10, "01", Call::Fetch, "f", L{"s0", "s1", "pause", "s0", "pause", "s1"}, "failed: Cannot reach s1."},
          {20, "0", Call::FetchRange, "f", L{"s0", "s1"}, "ok"},
          {21, "0", Call::ReadText, "f", L{"s1"}, "text of s1"}}},
        {"a server back after 60 s carries the load again; one still down is passed over again",
         2,
         "",
         {{0, "0", Call::ReadText, "f", L{"s0", "s1"}, "text of s1"},
          {30, "", Call::ReadText, "f", L{"s1"}, "text of s1"},
          {59, "", Call::Fetch, "f", L{"s1"}, "ok"},
          {60, "", Call::Fetch, "f", L{"s0"}, "ok"},
          {61, "", Call::ReadText, "f", L{"s0"}, "text of s0"},
          {70, "0", Call::ReadText, "f", L{"s0", "s1"}, "text of s1"},
          {130, "0", Call::ReadText, "f", L{"s0", "s1"}, "text of s1"},
          {131, "0", Call::ReadText, "f", L{"s1"}, "text of s1"}}},
        {"a file missing on some servers: taken from one that has it, without a pause",
         3,
         "01",
         {{0, "", Call::ReadText, "m", L{"s0", "s1", "s2"}, "text of s2"},
          {1, "", Call::Fetch, "m", L{"s0", "s1", "s2"}, "ok"},
          {2, "", Call::ReadText, "f", L{"s0"}, "text of s0"},
          {3, "0", Call::ReadText, "m", L{"s0", "s1", "s2"}, "text of s2"}}},
        {"an optional file missing where servers answer, the others down: missing at once",
         2,
         "1",
         {{0, "0", Call::ReadText, "m", L{"s0", "s1"}, "missing: s1 answered HTTP 404 for m."},
          {1, "0", Call::ReadText, "m", L{"s1"}, "missing: s1 answered HTTP 404 for m."},
          {2, "0", Call::FetchRange, "m", L{"s1"}, "missing: s1 answered HTTP 404 for m."}}},
        {"missing on the first, the second down",
         2,
         "0",
         {{0, "1", Call::ReadText, "m", L{"s0", "s1"}, "missing: s0 answered HTTP 404 for m."},
          {1, "1", Call::Fetch, "m", L{"s0"}, "missing: s0 answered HTTP 404 for m."}}},
        {"a required file missing everywhere fails with the server's sentence after one pass",
         3,
         "012",
         {{0, "", Call::Fetch, "m", L{"s0", "s1", "s2"}, "missing: s2 answered HTTP 404 for m."},
          {1, "", Call::ReadText, "m", L{"s0", "s1", "s2"}, "missing: s2 answered HTTP 404 for m."},
          {2, "2", Call::Fetch, "m", L{"s0", "s1", "s2"}, "missing: s1 answered HTTP 404 for m."}}},
    };
    // In the "back after 60 s" scenario s0 is passed over until 60 s; the call at 60 s finds that
    // end equal to now, takes s0 by swapping in a new end and, s0 being up, clears it. At 130 s s0
    // is down again, so its retry marks it once more and s1 answers without a pause.
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.title);
        FakeServers fake(scenario.servers);
        // Turns the index character into a server number, '1' into 1, and takes "m" away from that
        // server.
        for (const char index : scenario.absentOn) fake.servers[index - '0']->absent.insert("m");
        const auto start = fake.now;
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE("call at " + std::to_string(step.at) + " s");
            // Pauses move the clock on within a step, so a step set earlier than the clock already
            // reads would break the scenario.
            ASSERT_GE(start + std::chrono::seconds(step.at), fake.now) << "the steps must keep the clock's order";
            fake.now = start + std::chrono::seconds(step.at);
            for (std::size_t i = 0; i < scenario.servers; ++i) {
                fake.servers[i]->down = step.down.find(static_cast<char>('0' + i)) != std::string::npos;
            }
            fake.log.clear();
            std::string outcome;
            if (step.call == Call::ReadText) {
                const PublishedText text = fake.source->ReadText(step.file, {});
                outcome = text.text ? *text.text : (text.missing ? "missing: " : "failed: ") + text.error;
                if (!text.text) {
                    // Here every failure comes from a down server and every miss from a 404, so a
                    // result without text must be exactly one of the two.
                    EXPECT_EQ(text.connectionFailed, !text.missing);
                }
            } else {
                const FetchResult result = step.call == Call::Fetch ? fake.source->Fetch(step.file, "d", 1, {}, {})
                                                                    : fake.source->FetchRange(step.file, "d", 0, 1, {}, {});
                outcome = result.status == FetchStatus::Ok ? "ok"
                                                           : (result.missing ? "missing: " : "failed: ") + result.error;
                if (result.status != FetchStatus::Ok) {
                    EXPECT_EQ(result.connectionFailed, !result.missing);
                }
            }
            EXPECT_EQ(fake.log, step.log);
            EXPECT_EQ(outcome, step.outcome);
        }
    }
}

// When a server's minute is up, the one call that takes it waits on it; calls made meanwhile
// (from other threads) still pass it over.
TEST(FailoverHealthTest, OnlyOneCallTriesAServerWhoseMinuteIsUp) {
    FakeServers fake(2);
    fake.servers[0]->down = true;
    EXPECT_EQ(*fake.source->ReadText("f", {}).text, "text of s1");
    // Exactly the minute: s0's pass-over ends now, so the next call takes it.
    fake.now += 60s;
    std::vector<std::string> during;
    // Runs inside the outer call's attempt on s0, after that call has renewed s0's pass-over, so
    // the nested call skips s0. The swaps keep the nested call's attempts in `during` and the
    // outer call's in fake.log.
    fake.servers[0]->onCall = [&] {
        std::vector<std::string> outer;
        outer.swap(fake.log);
        EXPECT_EQ(*fake.source->ReadText("f", {}).text, "text of s1");
        during.swap(fake.log);
        fake.log.swap(outer);
    };
    fake.log.clear();
    EXPECT_EQ(*fake.source->ReadText("f", {}).text, "text of s1");
    EXPECT_EQ(fake.log, (std::vector<std::string>{"s0", "s1"}));
    EXPECT_EQ(during, (std::vector<std::string>{"s1"}));
}

// Failed attempts are reported as they happen; a server's "missing" is no failure.
TEST(FailoverHealthTest, FailedAttemptsAreReported) {
    FakeServers fake(3);
    fake.servers[0]->down = true;
    fake.servers[1]->absent.insert("m");
    EXPECT_EQ(*fake.source->ReadText("m", {}).text, "text of s2");
    EXPECT_EQ(fake.source->Fetch("m", "d", 1, {}, {}).status, FetchStatus::Ok);
    // Only s0's connection failure is reported: s1's 404 is a miss, and in the Fetch s0 is still
    // passed over and not asked.
    EXPECT_EQ(fake.failures, std::vector<std::string>{"s0: Cannot reach s0."});
}

// Many threads share what one of them learns: after one call found the first server down, none
// of 400 fetches from 8 threads asks it again within its minute.
TEST(FailoverHealthTest, ThreadsShareWhatTheyLearn) {
    FakeServers fake(3);
    fake.servers[0]->down = true;
    EXPECT_EQ(*fake.source->ReadText("f", {}).text, "text of s1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) EXPECT_EQ(fake.source->Fetch("f", "d", 1, {}, {}).status, FetchStatus::Ok);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // No call pauses, so the fake clock never moves and s0 stays passed over: its one call is the
    // first ReadText, while s1 takes that call's second attempt plus all 400 fetches, 401 in all,
    // and s2 is never needed.
    EXPECT_EQ(fake.servers[0]->calls.load(), 1);
    EXPECT_EQ(fake.servers[1]->calls.load(), 401);
    EXPECT_EQ(fake.servers[2]->calls.load(), 0);
}

TEST(OpenPublishedFilesTest, ChoosesTheSourceByTheLocation) {
    struct Case {
        const char* location;
        bool http;
    };
    // The scheme is matched regardless of case and must be followed by "//"; an empty location
    // makes a folder source.
    const Case cases[] = {
        {"http://d.example/ue", true}, {"HTTPS://D.EXAMPLE/ue", true}, {"hTTp://x", true},
        {"http:/", false},             {"https:/x", false},            {"ftp://d.example/", false},
        {"/srv/publish", false},       {"publish", false},             {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsHttpLocation(c.location), c.http) << c.location;
        // The sources are only built, never asked, so a null client is enough.
        const std::shared_ptr<IPublishedFiles> source = OpenPublishedFiles(c.location, nullptr, FailoverPolicy{});
        EXPECT_EQ(dynamic_cast<FailoverPublishedFiles*>(source.get()) != nullptr, c.http) << c.location;
        EXPECT_EQ(dynamic_cast<FolderPublishedFiles*>(source.get()) != nullptr, !c.http) << c.location;
    }
    // Location comes from the primary without loading the list; the expected value has neither the
    // query nor the trailing slash.
    EXPECT_EQ(OpenPublishedFiles("https://d.example/ue/?k=1", nullptr, FailoverPolicy{})->Location(), "https://d.example/ue");
}

}  // namespace
}  // namespace Tav::Launcher

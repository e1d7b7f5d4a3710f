/*
 * Exercises CurlHttpClient end to end against real local servers: an nginx instance serving fixed
 * files over HTTP and HTTPS (with extra ports for bad certificates), scripted FaultServer peers
 * that send hand-written or broken answers, stall, reset or relay, and proxy servers whose
 * outgoing connections come from a second loopback address. Every client gets its environment from
 * FixedEnvironment, so the process's own proxy and trust-store variables never leak in. The suites
 * check, in turn, bodies and ranges, keep-alive reuse, concurrency, certificate faults, status and
 * header handling, when a body counts as whole, URL admission, stopping, time-outs and proxy
 * fallback. They also check the free helpers: proxy ordering, curl's no_proxy matching and the
 * error sentences.
 */
#include "http/curl_http_client_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "Testing/hung_name_resolution.h"
#include "Testing/local_servers.h"
#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;
using Testing::FaultConnection;
using Testing::FaultServer;
using Testing::FixedEnvironment;
using Testing::HttpAnswer;

// Collects a body; remembers the head it came with and how many blocks there were.
struct Collector {
    // The body as appended block by block, so tests can compare it with the expected bytes and see
    // what arrived before a failure.
    std::string body;
    // Counts callback calls; a test that expects an answer to be rejected checks this stays 0, and
    // one that expects streaming checks it is above 1.
    int blocks = 0;
    HttpResponseHead head;

    HttpBodyCallback Callback() {
        return [this](const HttpResponseHead& h, std::span<const char> block) {
            // Overwritten on every block, so after the call it holds the head of the last block
            // delivered.
            head = h;
            ++blocks;
            body.append(block.data(), block.size());
            // Always true, so the collector never stops a transfer itself.
            return true;
        };
    }
};

// Shares one nginx and one file tree across the whole suite, since starting the server for each
// test would be slow.
class CurlHttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Raw pointers and new/delete give the suite's static servers a lifetime bounded by
        // SetUpTestSuite and TearDownTestSuite.
        root_ = new Testing::TempDir();
        // 300000 bytes is large enough to arrive in several callback blocks; the tests below
        // rebuild the same bytes with the same call.
        Testing::WriteFile(*root_ / "files/data.bin", Testing::NoiseBytes(300000, 1));
        Testing::WriteFile(*root_ / "files/small.txt", "hello");
        nginx_ = new Testing::NginxServer(root_->path());
    }
    static void TearDownTestSuite() {
        // The server goes first because it serves from the temporary tree.
        delete nginx_;
        delete root_;
    }

    // A client that trusts the test authority only, with no proxy in its environment.
    static std::shared_ptr<CurlHttpClient> TrustingClient(HttpClientSettings settings = {}) {
        // SSL_CERT_FILE names the test authority, which is what lets the HTTPS port verify without
        // touching the system's store.
        return std::make_shared<CurlHttpClient>(
            std::move(settings), FixedEnvironment({{"SSL_CERT_FILE", nginx_->certificates().authority.string()}}));
    }

    static Testing::TempDir* root_;
    static Testing::NginxServer* nginx_;
};

Testing::TempDir* CurlHttpClientTest::root_ = nullptr;
Testing::NginxServer* CurlHttpClientTest::nginx_ = nullptr;

TEST_F(CurlHttpClientTest, GetsWholeBodiesAndRangesOverHttpAndHttps) {
    // The same call that wrote data.bin, so the expected bytes match the served file.
    const std::string data = Testing::NoiseBytes(300000, 1);
    auto client = TrustingClient();
    // The same three requests run once over plain HTTP and once over TLS.
    for (const std::string& base : {nginx_->HttpUrl(), nginx_->HttpsUrl()}) {
        SCOPED_TRACE(base);
        Collector whole;
        // The query part does not stop nginx from serving the file, so the client sends it through
        // unchanged.
        HttpResult result = client->Get(base + "/files/data.bin?ignored=1", 0, whole.Callback(), {});
        EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
        EXPECT_EQ(result.head.status, 200u);
        EXPECT_FALSE(result.head.partial);
        EXPECT_EQ(result.head.contentLength, 300000u);
        EXPECT_TRUE(whole.body == data);
        EXPECT_GT(whole.blocks, 1);  // streamed in blocks, never whole

        Collector range;
        // Offset 1000 with length 5000 asks for bytes 1000 through 1000 + 5000 − 1 = 5999, which
        // the log check below confirms.
        result = client->Get(base + "/files/data.bin", 1000, range.Callback(), {}, 5000);
        EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
        EXPECT_EQ(result.head.status, 206u);
        EXPECT_TRUE(result.head.partial);
        EXPECT_EQ(result.head.contentLength, 5000u);
        EXPECT_TRUE(range.body == data.substr(1000, 5000));

        Collector tail;
        // No length means an open range to the end: 300000 − 299990 = 10 bytes.
        result = client->Get(base + "/files/data.bin", 299990, tail.Callback(), {});
        EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
        EXPECT_TRUE(tail.body == data.substr(299990));
    }
    // The Range headers nginx saw, in the order sent.
    std::vector<std::string> ranges;
    for (const std::string& line : nginx_->AccessLog()) {
        // Cuts each log line from "range=" up to " connection=", keeping only the Range header
        // field; "range=-" is nginx's entry for a request that sent none.
        ranges.push_back(line.substr(line.find("range="), line.find(" connection=") - line.find("range=")));
    }
    // Two rounds of three requests, HTTP then HTTPS; a whole-body request sends no Range header at
    // all.
    EXPECT_EQ(ranges, (std::vector<std::string>{"range=-", "range=bytes=1000-5999", "range=bytes=299990-", "range=-",
                                                "range=bytes=1000-5999", "range=bytes=299990-"}));
}

TEST_F(CurlHttpClientTest, ReusesTheConnectionOfOneWorker) {
    auto client = TrustingClient();
    // The access log is shared by the whole suite, so only lines after this point belong to this
    // test.
    const std::size_t before = nginx_->AccessLog().size();
    // One thread in sequence: each Get returns its transfer to the pool and the next Get takes it
    // back with its open connection.
    for (int i = 0; i < 3; ++i) {
        Collector small;
        ASSERT_EQ(client->Get(nginx_->HttpUrl() + "/files/small.txt", 0, small.Callback(), {}).outcome, HttpOutcome::Ok);
    }
    const std::vector<std::string> log = nginx_->AccessLog();
    ASSERT_EQ(log.size(), before + 3);
    // Everything from "connection=" to the line's end; equal values mean nginx served the requests
    // on one connection.
    const auto connection = [](const std::string& line) { return line.substr(line.find("connection=")); };
    EXPECT_EQ(connection(log[before]), connection(log[before + 1]));
    EXPECT_EQ(connection(log[before]), connection(log[before + 2]));
}

TEST_F(CurlHttpClientTest, ServesManyThreadsAtOnce) {
    const std::string data = Testing::NoiseBytes(300000, 1);
    auto client = TrustingClient();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Six threads with four requests each: 6 × 4 = 24 good results expected; even threads use
    // HTTP, odd ones HTTPS, so both kinds of transfer sit in the pool together.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                Collector part;
                // Offsets t × 40000 + i × 1000 never overlap; the largest is 5 × 40000 + 3 × 1000
                // = 203000, and 203000 + 1000 stays inside the 300000-byte file.
                const uint64_t offset = static_cast<uint64_t>(t * 40000 + i * 1000);
                const std::string base = (t % 2 == 0) ? nginx_->HttpUrl() : nginx_->HttpsUrl();
                const HttpResult result = client->Get(base + "/files/data.bin", offset, part.Callback(), {}, 1000);
                // Counts only results whose bytes are exactly the range asked for, so a transfer
                // mixed up between threads would show as a shortfall.
                if (result.outcome == HttpOutcome::Ok && part.body == data.substr(offset, 1000)) ++good;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 24);
}

TEST_F(CurlHttpClientTest, CertificateFaultsNameTheirReasonAndTryNoProxy) {
    struct Case {
        uint16_t port;
        std::string reason;
    };
    // Each nginx port presents one kind of faulty certificate, and each kind maps to its own
    // reason in the error sentence.
    const Case cases[] = {
        {nginx_->otherNamePort(), "its certificate is for another name"},
        {nginx_->expiredPort(), "its certificate has expired or is not yet valid"},
        {nginx_->unknownAuthorityPort(), "its certificate is not from a trusted authority"},
    };
    Testing::TinyproxyServer proxy("");
    // A proxy is offered, yet the index must stay 0: a secure-connection failure ends Get without
    // trying the next configuration.
    auto client = std::make_shared<CurlHttpClient>(
        HttpClientSettings{},
        FixedEnvironment({{"SSL_CERT_FILE", nginx_->certificates().authority.string()}, {"https_proxy", proxy.Url()}}));
    for (const Case& c : cases) {
        Collector body;
        const HttpResult result =
            client->Get("https://localhost:" + std::to_string(c.port) + "/files/small.txt", 0, body.Callback(), {});
        EXPECT_EQ(result.outcome, HttpOutcome::Failed);
        // The sentence names the host from the URL, localhost, not the address it resolved to.
        EXPECT_EQ(result.error, "The secure connection to localhost failed: " + c.reason + ".");
        // A failed handshake still counts as a connection failure, even though no other proxy is
        // tried.
        EXPECT_TRUE(result.connectionFailed);
        // Verification fails before any head arrives, so the callback is never reached.
        EXPECT_EQ(body.blocks, 0);
        EXPECT_EQ(client->LastGoodProxyIndex(), 0u);
    }
    // A trust folder works as well as a trust file.
    auto folderTrusting = std::make_shared<CurlHttpClient>(
        HttpClientSettings{}, FixedEnvironment({{"SSL_CERT_DIR", nginx_->certificates().authorityFolder.string()}}));
    Collector trusted;
    // SSL_CERT_DIR alone, with no SSL_CERT_FILE, is enough to trust the good port.
    const HttpResult viaFolder = folderTrusting->Get(nginx_->HttpsUrl() + "/files/small.txt", 0, trusted.Callback(), {});
    EXPECT_EQ(viaFolder.outcome, HttpOutcome::Ok) << viaFolder.error;
    EXPECT_EQ(trusted.body, "hello");

    // The good server is not trusted when the environment names no trust store with its
    // authority: the system's store does not know the test authority.
    auto untrusting = std::make_shared<CurlHttpClient>(HttpClientSettings{}, FixedEnvironment({}));
    Collector body;
    EXPECT_EQ(untrusting->Get(nginx_->HttpsUrl() + "/files/small.txt", 0, body.Callback(), {}).error,
              "The secure connection to localhost failed: its certificate is not from a trusted authority.");
}

TEST(CurlHttpClientFaultTest, StatusesRedirectsAndRanges) {
    // Each path gets one fixed answer, so the cases below only pick a path and an offset.
    FaultServer server([](FaultConnection& connection) {
        const std::string path = connection.Path();
        if (path == "/302") connection.Send(HttpAnswer(302, "", "Location: /followed\r\n"));
        if (path == "/401") connection.Send(HttpAnswer(401, "login", "WWW-Authenticate: Basic realm=\"x\"\r\n"));
        if (path == "/403") connection.Send(HttpAnswer(403, "no"));
        if (path == "/404") connection.Send(HttpAnswer(404, "none"));
        if (path == "/410") connection.Send(HttpAnswer(410, "gone"));
        if (path == "/500") connection.Send(HttpAnswer(500, "oops"));
        // A status line that does not parse as a number; its case is not in the table below.
        if (path == "/garbage") connection.Send("HTTP/1.1 2x0 What\r\nContent-Length: 0\r\n\r\n");
        // Offset 5 is asked for but bytes 0-2 come back, so the range does not match the request.
        if (path == "/elsewhere") connection.Send(HttpAnswer(206, "abc", "Content-Range: bytes 0-2/10\r\n"));
        if (path == "/unasked") connection.Send(HttpAnswer(206, "abc", "Content-Range: bytes 0-2/10\r\n"));
        // HttpAnswer adds its own Content-Length to the extra one, giving two differing values.
        if (path == "/two-lengths") connection.Send(HttpAnswer(200, "abc", "Content-Length: 2\r\n"));
        if (path == "/two-ranges") {
            // Two Content-Range headers with different ends; the client must reject the answer
            // instead of picking one.
            connection.Send(HttpAnswer(206, "abc", "Content-Range: bytes 5-7/10\r\nContent-Range: bytes 5-6/10\r\n"));
        }
        if (path == "/whole") connection.Send(HttpAnswer(200, "0123456789"));
        // Declares 10 bytes but sends 5 and then ends the connection.
        if (path == "/short") connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
    });
    // An admission policy that lets loopback through, so the fault server is reachable.
    auto client = std::make_shared<CurlHttpClient>(HttpClientSettings{}, FixedEnvironment({}));
    const std::string base = server.Url();
    struct Case {
        std::string path;
        uint64_t offset;
        HttpOutcome outcome;
        uint32_t status;
        std::string error;
    };
    // Every error sentence names the URL without its query, though each request below appends
    // "?secret=1".
    const Case cases[] = {
        {"/302", 0, HttpOutcome::Failed, 302,
         "127.0.0.1 redirected the download of " + base + "/302, and the launcher does not follow redirects."},
        {"/401", 0, HttpOutcome::Failed, 401,
         "127.0.0.1 answered HTTP 401 for " + base + "/401: the download needs a login, which the launcher does not offer."},
        {"/403", 0, HttpOutcome::Refused, 403, "127.0.0.1 refused the download of " + base + "/403."},
        {"/404", 0, HttpOutcome::Failed, 404, "127.0.0.1 answered HTTP 404 for " + base + "/404."},
        {"/410", 0, HttpOutcome::Failed, 410, "127.0.0.1 answered HTTP 410 for " + base + "/410."},
        {"/500", 0, HttpOutcome::Failed, 500, "127.0.0.1 answered HTTP 500 for " + base + "/500."},
        {"/elsewhere", 5, HttpOutcome::Failed, 206, "127.0.0.1 answered a range that was not asked for."},
        // A part for a request of the whole body, which would pass for all of it.
        {"/unasked", 0, HttpOutcome::Failed, 206, "127.0.0.1 answered a range that was not asked for."},
        {"/two-lengths", 0, HttpOutcome::Failed, 200,
         "127.0.0.1 answered " + base + "/two-lengths with more than one Content-Length header."},
        {"/two-ranges", 5, HttpOutcome::Failed, 206,
         "127.0.0.1 answered " + base + "/two-ranges with more than one Content-Range header."},
    };
    for (const Case& c : cases) {
        Collector body;
        // The query is added here and must not appear in any error sentence.
        const HttpResult result = client->Get(base + c.path + "?secret=1", c.offset, body.Callback(), {});
        EXPECT_EQ(result.outcome, c.outcome) << c.path;
        EXPECT_EQ(result.head.status, c.status) << c.path;
        EXPECT_EQ(result.error, c.error);
        // Every case got a response head, so none of them counts as a connection failure.
        EXPECT_FALSE(result.connectionFailed) << c.path << ": an answer, not a connection failure";
        // Checks that a rejected answer is judged on its head before any body bytes are passed on.
        EXPECT_EQ(body.blocks, 0) << c.path << ": no byte of a refused answer reaches the callback";
    }

    // A 200 for a range is Get's success; the caller notices.
    Collector whole;
    // Asks for 3 bytes at offset 5 and gets a 200 with all 10 bytes; partial is false, so the
    // caller can tell it got the whole body.
    HttpResult result = client->Get(base + "/whole", 5, whole.Callback(), {}, 3);
    EXPECT_EQ(result.outcome, HttpOutcome::Ok);
    EXPECT_FALSE(result.head.partial);
    EXPECT_EQ(whole.body, "0123456789");

    // A body cut short fails after the received blocks went to the callback.
    Collector cut;
    result = client->Get(base + "/short", 0, cut.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    // "part-way" sets this apart from "was lost": the head had already arrived.
    EXPECT_EQ(result.error, "The connection to 127.0.0.1 was lost part-way.");
    EXPECT_TRUE(result.connectionFailed);
    EXPECT_EQ(cut.body, "01234");
    // The head keeps the declared length of 10 although only 5 bytes came.
    EXPECT_EQ(result.head.contentLength, 10u);

    // Only the redirect's own request arrived: the Location was not followed.
    for (const std::string& request : server.Requests()) {
        // The 302 pointed to /followed; no request for it means the redirect was not followed.
        EXPECT_EQ(request.find("/followed"), std::string::npos);
        // Every request the server saw carries the client's fixed User-Agent header.
        EXPECT_NE(request.find("User-Agent: HalvoriaLauncher/1.0\r\n"), std::string::npos);
    }
}

// Whether a body is known to be whole: only a length that was met, or chunks up to the last one.
// A body that simply ends with the connection may have been cut anywhere.
TEST(CurlHttpClientFaultTest, OnlyABodyWithItsOwnLengthIsKnownWhole) {
    FaultServer server([](FaultConnection& connection) {
        const std::string path = connection.Path();
        if (path == "/length") connection.Send(HttpAnswer(200, "whole"));
        if (path == "/chunks") {
            connection.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nwho\r\n2\r\nle\r\n0\r\n\r\n");
        }
        // The chunk header is spelled "Chunked"; the expected result shows it is still read as
        // chunked, so the missing last chunk makes it Failed, not close-delimited.
        if (path == "/chunks-cut") connection.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nwho\r\n");
        // No length and no chunks: the body ends only when the connection closes.
        if (path == "/close") connection.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nwho");
        // HTTP/1.0 with no length also ends its body by closing.
        if (path == "/http10") connection.Send("HTTP/1.0 200 OK\r\n\r\nwho");
    });
    auto client = std::make_shared<CurlHttpClient>(HttpClientSettings{}, FixedEnvironment({}));
    struct Case {
        std::string path;
        HttpOutcome outcome;
        bool closeDelimited;
        std::string body;
    };
    // Ok with closeDelimited set is a success that IsKnownWhole still does not trust.
    const Case cases[] = {
        {"/length", HttpOutcome::Ok, false, "whole"},
        {"/chunks", HttpOutcome::Ok, false, "whole"},
        {"/chunks-cut", HttpOutcome::Failed, false, "who"},
        {"/close", HttpOutcome::Ok, true, "who"},
        {"/http10", HttpOutcome::Ok, true, "who"},
    };
    for (const Case& c : cases) {
        Collector body;
        const HttpResult result = client->Get(server.Url() + c.path, 0, body.Callback(), {});
        EXPECT_EQ(result.outcome, c.outcome) << c.path << ": " << result.error;
        EXPECT_EQ(result.head.closeDelimited, c.closeDelimited) << c.path;
        // Known whole exactly when the transfer succeeded and the body had a length or a final
        // chunk.
        EXPECT_EQ(IsKnownWhole(result), c.outcome == HttpOutcome::Ok && !c.closeDelimited) << c.path;
        EXPECT_EQ(body.body, c.body) << c.path;
    }
}

TEST(CurlHttpClientFaultTest, AdmissionJudgesTheUrlAndTheOriginCurlSees) {
    std::vector<std::string> judged;
    HttpClientSettings settings;
    // Records each URL the policy is asked about and allows them all, so the test can see both
    // checks.
    settings.isUrlAllowed = [&](std::string_view url) {
        judged.emplace_back(url);
        return true;
    };
    auto client = std::make_shared<CurlHttpClient>(std::move(settings), FixedEnvironment({}));
    Collector body;
    // The scheme is rejected as not a download address regardless of the policy; the message drops
    // the query "?y".
    HttpResult result = client->Get("ftp://127.0.0.1/x?y", 0, body.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    EXPECT_EQ(result.error, "ftp://127.0.0.1/x is not a download address.");
    EXPECT_FALSE(result.connectionFailed);

    // Cleared so the second case sees only its own judgments.
    judged.clear();
    // A port with no listener, so the attempt fails after both admission checks.
    const uint16_t closed = Testing::FreeLoopbackPort();
    result = client->Get("http://LocalHost:" + std::to_string(closed) + "/x", 0, body.Callback(), {});
    // First the URL as passed, then the origin curl's parser reports: port dropped, path reduced
    // to "/", host spelling kept as "LocalHost".
    EXPECT_EQ(judged, (std::vector<std::string>{"http://LocalHost:" + std::to_string(closed) + "/x", "http://LocalHost/"}));
    // A refused connect gives the "Cannot reach" sentence with the host spelled as in the URL.
    EXPECT_EQ(result.error, "Cannot reach LocalHost. Check the internet connection.");
    EXPECT_TRUE(result.connectionFailed);

    // Default settings: the policy refuses example.com, and nothing is sent.
    auto policy = std::make_shared<CurlHttpClient>(HttpClientSettings{}, FixedEnvironment({}));
    result = policy->Get("http://example.com/x?secret", 0, body.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Refused);
    // RefusedUrlMessage gets the URL with its query already removed.
    EXPECT_EQ(result.error, RefusedUrlMessage("http://example.com/x"));
    EXPECT_FALSE(result.connectionFailed);
    EXPECT_EQ(body.blocks, 0);
}

// Each case stops a request from another thread while that thread holds a lock the body callback
// also takes: the stop must neither wait for curl's time-outs (60 s here) nor for the transfer.
TEST(CurlHttpClientFaultTest, StopEndsBlockedConnectsStallsAndSlowBodiesAtOnce) {
    FaultServer server([](FaultConnection& connection) {
        if (connection.Path() == "/slow") {
            // Declares 1000000 bytes but sends only 10 at a time every 20 ms, so the body is still
            // running when the stop comes.
            connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
            while (connection.Send(std::string(10, 'x'))) std::this_thread::sleep_for(20ms);
        } else {
            // The other paths accept the request and never answer, which holds the client waiting
            // for the head.
            connection.Stall();
        }
    });
    // A port where the connect does not complete, for the blocked-connect case.
    Testing::BlockedPort blocked;
    HttpClientSettings settings;
    // Both time-outs are 60 s, so a result within the 10 s limit below can only have come from the
    // stop.
    settings.connectTimeout = 60s;
    settings.transferTimeout = 60s;
    auto client = std::make_shared<CurlHttpClient>(std::move(settings), FixedEnvironment({}));
    const std::string urls[] = {"http://127.0.0.1:" + std::to_string(blocked.port()) + "/connect",
                                server.Url() + "/stall", server.Url() + "/slow"};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        std::mutex callerLock;
        std::stop_source stop;
        std::atomic<bool> started{false};
        HttpResult result;
        // The callback takes callerLock; if the stop waited for the transfer while the transfer
        // waited in the callback for that lock, the two threads would deadlock.
        std::thread worker([&] {
            result = client->Get(url, 0,
                                 [&](const HttpResponseHead&, std::span<const char>) {
                                     std::lock_guard lock(callerLock);
                                     return true;
                                 },
                                 stop.get_token());
        });
        // Gives the worker time to reach the connect, the wait for a head, or the body before the
        // stop comes.
        std::this_thread::sleep_for(300ms);
        const auto requested = std::chrono::steady_clock::now();
        {
            // The stop is requested while the lock is held, so a stop callback that waited for the
            // transfer would never return.
            std::lock_guard lock(callerLock);
            stop.request_stop();
        }
        worker.join();
        EXPECT_EQ(result.outcome, HttpOutcome::Stopped) << result.error;
        // A stop is not an error, so it carries no message.
        EXPECT_TRUE(result.error.empty());
        // Far below any curl time-out; the goal of 100 ms is the benchmark's to measure.
        EXPECT_LT(std::chrono::steady_clock::now() - requested, 10s);
    }
    // A stop requested before the call makes no request.
    std::stop_source early;
    early.request_stop();
    Collector body;
    // The token is already stopped, so Get returns Stopped without contacting the stalling server.
    EXPECT_EQ(client->Get(server.Url() + "/stall", 0, body.Callback(), early.get_token()).outcome, HttpOutcome::Stopped);
}

TEST(CurlHttpClientFaultTest, AStalledAnswerTimesOut) {
    // The server accepts each connection and never answers, so only the transfer time-out can end
    // the request.
    FaultServer server([](FaultConnection& connection) { connection.Stall(); });
    HttpClientSettings settings;
    settings.transferTimeout = 1s;
    auto client = std::make_shared<CurlHttpClient>(std::move(settings), FixedEnvironment({}));
    Collector body;
    const HttpResult result = client->Get(server.Url() + "/x", 0, body.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    // A time-out gets the same "Cannot reach" sentence as a refused connect and also counts as a
    // connection failure.
    EXPECT_EQ(result.error, "Cannot reach 127.0.0.1. Check the internet connection.");
    EXPECT_TRUE(result.connectionFailed);
}

TEST(CurlHttpClientFaultTest, BodyCallbackFalseStops) {
    // 200000 bytes cannot fit in two blocks of at most 65536, so stopping after two blocks ends
    // the transfer early.
    FaultServer server([](FaultConnection& connection) { connection.Send(HttpAnswer(200, std::string(200000, 'y'))); });
    auto client = std::make_shared<CurlHttpClient>(HttpClientSettings{}, FixedEnvironment({}));
    int blocks = 0;
    const HttpResult result = client->Get(server.Url() + "/x", 0,
                                          [&](const HttpResponseHead&, std::span<const char> block) {
                                              EXPECT_LE(block.size(), 65536u);
                                              // True for the first block (blocks becomes 1), false
                                              // for the second (blocks becomes 2), so no third
                                              // call may follow.
                                              return ++blocks < 2;
                                          },
                                          {});
    // The callback's false is reported as Stopped, not Failed, and the head is still returned.
    EXPECT_EQ(result.outcome, HttpOutcome::Stopped);
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(result.head.status, 200u);
}

// The direct path is refused (the server resets every connection that does not come from the
// proxy's address); the named proxy of the environment works. The first Get tries both, later
// ones start with the proxy.
TEST(CurlHttpClientProxyTest, FallsBackToTheNamedProxyAndStartsWithItLater) {
    FaultServer server([](FaultConnection& connection) {
        if (connection.peer() != "127.0.0.2") {
            connection.Reset();
            return;
        }
        connection.Send(HttpAnswer(200, "through the proxy"));
    });
    Testing::TinyproxyServer proxy("127.0.0.2");
    // The empty no_proxy keeps the loopback server from bypassing the proxy.
    auto client = std::make_shared<CurlHttpClient>(HttpClientSettings{},
                                                   FixedEnvironment({{"http_proxy", proxy.Url()}, {"no_proxy", ""}}));
    Collector first;
    HttpResult result = client->Get(server.Url() + "/file", 0, first.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(first.body, "through the proxy");
    // The direct try came first and was reset, then the proxy's connection succeeded.
    EXPECT_EQ(server.Peers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    // Index 1 is the named proxy; the order is direct first, then the environment's proxy.
    EXPECT_EQ(client->LastGoodProxyIndex(), 1u);

    Collector second;
    result = client->Get(server.Url() + "/file", 0, second.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(server.Peers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.2"}));
}

// A filtering firewall on the direct way reads the ClientHello and resets the connection; the way
// through the proxy (whose connections come from 127.0.0.2) is let through to nginx. The reset is
// a connection failure, not a certificate one, so the proxy is tried and brings the file.
TEST(CurlHttpClientProxyTest, AHandshakeResetOnTheWayIsAConnectionFailureAndTheProxyIsTried) {
    Testing::TempDir root;
    Testing::WriteFile(root / "files/small.txt", "hello");
    Testing::NginxServer nginx(root.path());
    FaultServer firewall(
        [&](FaultConnection& connection) {
            // The proxy's connections pass straight through to nginx's HTTPS port.
            if (connection.peer() == "127.0.0.2") {
                connection.RelayTo(nginx.httpsPort());
            } else if (connection.Receive(5)) {  // a TLS record's header: the ClientHello is on its way
                connection.Reset();
            }
        },
        false);
    const std::string url = "https://localhost:" + std::to_string(firewall.port()) + "/files/small.txt";
    const std::string authority = nginx.certificates().authority.string();

    // Trusts the test authority and has no proxy, showing the reset is reported as a lost
    // connection, not a certificate fault.
    auto direct = std::make_shared<CurlHttpClient>(HttpClientSettings{}, FixedEnvironment({{"SSL_CERT_FILE", authority}}));
    Collector none;
    HttpResult result = direct->Get(url, 0, none.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    // Hosts are named as in the URL, so the sentence says localhost.
    EXPECT_EQ(result.error, "The connection to localhost was lost.");
    EXPECT_TRUE(result.connectionFailed);

    Testing::TinyproxyServer proxy("127.0.0.2");
    auto client = std::make_shared<CurlHttpClient>(
        HttpClientSettings{},
        FixedEnvironment({{"SSL_CERT_FILE", authority}, {"https_proxy", proxy.Url()}, {"no_proxy", ""}}));
    Collector body;
    result = client->Get(url, 0, body.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(body.body, "hello");
    // The secure try failed on the way, not on verification, so the client moved on to the proxy
    // and remembers it.
    EXPECT_EQ(client->LastGoodProxyIndex(), 1u);
    const std::vector<std::string> peers = firewall.Peers();
    // Exactly one connection through the proxy: after the direct reset, the proxied attempt
    // succeeded the first time.
    EXPECT_EQ(std::count(peers.begin(), peers.end(), "127.0.0.2"), 1) << testing::PrintToString(peers);
}

// With the DNS server silent, a lookup waits for the system resolver's whole time-out (15 s here).
// A stop must still end a request at once, and the connect time-out (2 s) must hold while the
// name is looked up.
TEST(CurlHttpClientLookupTest, AStopAndTheConnectTimeOutHoldWhileTheDnsServerIsSilent) {
    // Hanging name lookups needs a private namespace, which some machines forbid.
    if (!Testing::CanHangNameResolution()) GTEST_SKIP() << "this machine does not allow private namespaces";
    // The parent already runs threads, so the child must be started in the threadsafe style.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lambda gathers failures into a string and returns it; the expectation is exit code 0.
    EXPECT_EXIT(Testing::ExitAfterWithHungNameResolution([] {
                    std::string failures;
                    HttpClientSettings settings;
                    // A 2 s connect time-out, far below the resolver's 15 s, so its time bounds
                    // the lookup as well.
                    settings.connectTimeout = 2s;
                    CurlHttpClient client(std::move(settings), FixedEnvironment({}));
                    const auto noBody = [](const HttpResponseHead&, std::span<const char>) { return true; };

                    auto start = std::chrono::steady_clock::now();
                    // A name the hung resolver never answers; curl never looks it up, the client
                    // does.
                    HttpResult result = client.Get("https://updates.halvoria.test/manifest.txt", 0, noBody, {});
                    auto took = std::chrono::steady_clock::now() - start;
                    if (result.error != "Cannot reach updates.halvoria.test. Check the internet connection.") {
                        failures += "time-out message: " + result.error + "\n";
                    }
                    // A result under 1.9 s would mean the lookup failed at once instead of hitting
                    // the time-out; the 6 s upper bound leaves room for slow machines but stays
                    // well below the resolver's 15 s.
                    if (took < 1900ms || took > 6s) {
                        failures += "the 2 s connect time-out took " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                                    " ms\n";
                    }

                    std::stop_source stop;
                    std::thread stopper([&] {
                        std::this_thread::sleep_for(300ms);
                        // The clock restarts just before the stop, so took measures only how long
                        // the stop takes.
                        start = std::chrono::steady_clock::now();
                        stop.request_stop();
                    });
                    result = client.Get("https://other.halvoria.test/manifest.txt", 0, noBody, stop.get_token());
                    took = std::chrono::steady_clock::now() - start;
                    stopper.join();
                    if (result.outcome != HttpOutcome::Stopped) failures += "not stopped: " + result.error + "\n";
                    // One second is far below both the 2 s time-out window and the resolver's
                    // wait.
                    if (took > 1s) {
                        failures += "the stop took " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                                    " ms\n";
                    }
                    return failures;
                }),
                testing::ExitedWithCode(0), "");
}

TEST(ProxyConfigurationsTest, OrderAndEnvironment) {
    // The desktop's settings come from GSettings' in-memory backend, which holds the schemas'
    // defaults: the cases do not depend on this machine's proxy settings, and no dconf worker
    // thread is started (its hand-overs inside GLib look like data races to the thread checker).
    ASSERT_EQ(::setenv("GSETTINGS_BACKEND", "memory", 1), 0);
    // The direct configuration, always first in every expected list.
    const ProxyConfiguration direct{};
    struct Case {
        std::map<std::string, std::string> environment;
        std::string scheme;
        std::vector<ProxyConfiguration> expected;
    };
    // Read in order, these cases show that lowercase wins over uppercase, http's proxy is never
    // used for https, all_proxy fills in when the scheme's own variable is missing or empty, and a
    // scheme variable wins over all_proxy.
    const Case cases[] = {
        {{}, "https", {direct}},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "a.example,.b"}}, "https",
         {direct, {ProxyKind::Named, "http://p:1", "a.example,.b"}}},
        {{{"HTTPS_PROXY", "http://P:1"}, {"NO_PROXY", "x"}}, "https", {direct, {ProxyKind::Named, "http://P:1", "x"}}},
        {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}}, "https",
         {direct, {ProxyKind::Named, "http://lower:1", ""}}},
        {{{"http_proxy", "http://h:1"}}, "https", {direct}},  // http's proxy is not https's
        {{{"all_proxy", "socks5://s:1"}, {"http_proxy", "http://h:1"}}, "http", {direct, {ProxyKind::Named, "http://h:1", ""}}},
        {{{"ALL_PROXY", "socks5://s:1"}}, "https", {direct, {ProxyKind::Named, "socks5://s:1", ""}}},
        {{{"https_proxy", ""}, {"all_proxy", "http://a:1"}}, "https", {direct, {ProxyKind::Named, "http://a:1", ""}}},
        // Not a GNOME session: the desktop's settings are not consulted.
        {{{"XDG_CURRENT_DESKTOP", "KDE"}}, "http", {direct}},
        // A GNOME session with the desktop's default proxy mode ("none").
        {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, "https", {direct}},
        // The environment's proxy wins over the desktop's.
        {{{"XDG_CURRENT_DESKTOP", "GNOME"}, {"https_proxy", "http://e:1"}}, "https",
         {direct, {ProxyKind::Named, "http://e:1", ""}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProxyConfigurations(c.scheme, FixedEnvironment(c.environment)), c.expected);
    }
}

// The client looks up only the names curl will connect to: past the proxy exactly when curl's
// no_proxy rules say so, or it would wait on a name that the proxy resolves for it.
TEST(ProxyBypassTest, FollowsCurlsNoProxyRules) {
    // Bypass lists may use commas or spaces, empty entries, a leading dot and a trailing dot;
    // names match without regard to case.
    struct Case {
        std::string host;
        std::string bypass;
        bool bypassed;
    };
    const Case cases[] = {
        {"a.example", "", false},
        {"a.example", "*", true},
        {"a.example", "a.example", true},
        {"A.Example.", "a.EXAMPLE", true},
        {"www.a.example", "a.example", true},
        {"www.a.example", ".a.example", true},
        {"nona.example", "a.example", false},
        {"a.example", "www.a.example", false},
        {"b.example", "x.example, b.example", true},
        {"b.example", "x.example b.example", true},
        {"b.example", ",,b.example.,", true},
        {"b.example", "*.b.example", false},  // curl knows no wildcards but "*" alone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BypassesProxy(c.host, c.bypass), c.bypassed) << c.host << " / " << c.bypass;
    }
    // Numeric hosts include bracketed IPv6 literals; a name that merely starts with digits is not
    // numeric.
    EXPECT_TRUE(IsNumericHost("127.0.0.1"));
    EXPECT_TRUE(IsNumericHost("[::1]"));
    EXPECT_FALSE(IsNumericHost("localhost"));
    EXPECT_FALSE(IsNumericHost("1.2.3.4.example"));
}

TEST(DescribeCurlErrorTest, MessageClasses) {
    struct Case {
        int code;
        long verify;
        std::string text;
    };
    // A refused connect and a time-out share one sentence; a failed lookup gets "Cannot find"; two
    // different verification results share the "expired or not yet valid" wording.
    const Case cases[] = {
        {CURLE_COULDNT_CONNECT, 0, "Cannot reach h. Check the internet connection."},
        {CURLE_OPERATION_TIMEDOUT, 0, "Cannot reach h. Check the internet connection."},
        {CURLE_COULDNT_RESOLVE_HOST, 0, "Cannot find h. Check the internet connection."},
        {CURLE_RECV_ERROR, 0, "The connection to h was lost."},
        {CURLE_GOT_NOTHING, 0, "The connection to h was lost."},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_REVOKED, "The secure connection to h failed: its certificate has been revoked."},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_NOT_YET_VALID,
         "The secure connection to h failed: its certificate has expired or is not yet valid."},
        {CURLE_SSL_CONNECT_ERROR, 0, "The secure connection to h failed: the secure handshake failed."},
        {CURLE_TOO_MANY_REDIRECTS, 0, "Downloading from h failed (curl error 47)."},
    };
    for (const Case& c : cases) {
        // The host is passed in, so every sentence names "h".
        EXPECT_EQ(DescribeCurlError(c.code, c.verify, "h"), c.text) << c.code;
    }
}

}  // namespace
}  // namespace Tav::Launcher

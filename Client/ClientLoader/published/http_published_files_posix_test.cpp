/*
 * Checks HttpPublishedFiles and OpenPublishedFiles against real servers. One is a local nginx
 * serving a temporary publish folder over HTTP and HTTPS, with a mirror/ copy of the same build;
 * the others are FaultServer instances that answer each request from a scripted handler. The suite
 * builds the folder, nginx and one curl client once, and every test shares them. The failover
 * tests write a download_servers.xml into a second folder served by its own nginx, open the source
 * through OpenPublishedFiles, and record the pauses it asks for through a waitHook that returns at
 * once.
 */
#include "published/http_published_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "Testing/local_servers.h"
#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"
#include "http/curl_http_client_posix.h"
#include "published/failover_published_files.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;
using Testing::FaultConnection;
using Testing::FaultServer;
using Testing::HttpAnswer;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Equals HttpPublishedFiles::kMaxTextSize (0x4000000 bytes), so exact.txt sits on the limit and
// over.txt one byte past it.
constexpr uint64_t kTextLimit = 67108864;

// A publish location on nginx (its "mirror/" folder is a second server with the same files) and
// a failing server beside it.
class HttpSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Held through raw static pointers so the 64 MiB files and the nginx server are set up
        // once for the suite rather than once per test.
        root_ = new TempDir();
        for (const char* top : {"", "mirror/"}) {
            WriteFile(*root_ / (std::string(top) + "1.0.0.0/manifest.txt"), "manifest");
            WriteFile(*root_ / (std::string(top) + "1.0.0.0/files/big.bin"), Testing::NoiseBytes(200000, 3));
        }
        WriteFile(*root_ / "limit/exact.txt", std::string(kTextLimit, 'a'));
        WriteFile(*root_ / "limit/over.txt", std::string(kTextLimit + 1, 'a'));
        nginx_ = new Testing::NginxServer(root_->path());
        // The client trusts nginx's test certificate authority through SSL_CERT_FILE, given in a
        // fixed environment rather than the process's own, so HTTPS requests verify.
        client_ = new std::shared_ptr<IHttpClient>(std::make_shared<CurlHttpClient>(
            HttpClientSettings{},
            Testing::FixedEnvironment({{"SSL_CERT_FILE", nginx_->certificates().authority.string()}})));
    }
    static void TearDownTestSuite() {
        // Deleted in reverse order of creation: the client goes first, and nginx stops before the
        // folder it serves is removed.
        delete client_;
        delete nginx_;
        delete root_;
    }

    static TempDir* root_;
    static Testing::NginxServer* nginx_;
    static std::shared_ptr<IHttpClient>* client_;
};

TempDir* HttpSourceTest::root_ = nullptr;
Testing::NginxServer* HttpSourceTest::nginx_ = nullptr;
std::shared_ptr<IHttpClient>* HttpSourceTest::client_ = nullptr;

TEST_F(HttpSourceTest, ReadTextTellsMissingFromFailures) {
    FaultServer server([](FaultConnection& connection) {
        // The status comes from the path, so a request for "/404" is answered with HTTP 404.
        const int status = std::stoi(connection.Path().substr(1));
        connection.Send(HttpAnswer(status, "page"));
    });
    // The trailing "/" is removed from the base, and "?key=1" is appended to every request URL.
    HttpPublishedFiles source(*client_, server.Url() + "/?key=1");
    struct Case {
        std::string name;
        bool missing;
    };
    // Only 403, 404 and 410 count as missing; 500 and 401 come back as failures with missing
    // false.
    for (const Case& c : {Case{"404", true}, Case{"403", true}, Case{"410", true}, Case{"500", false}, Case{"401", false}}) {
        const PublishedText text = source.ReadText(c.name, {});
        EXPECT_FALSE(text.text.has_value());
        EXPECT_EQ(text.missing, c.missing) << c.name;
        EXPECT_FALSE(text.error.empty());
    }
    // The client refuses this URL; the message is RefusedUrlMessage's, and the text is not
    // missing.
    const PublishedText refused = HttpPublishedFiles(*client_, "http://example.com/ue").ReadText("x", {});
    EXPECT_FALSE(refused.missing);
    EXPECT_EQ(refused.error, RefusedUrlMessage("http://example.com/ue/x"));

    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so the error is just "Stopped." and no status decides
    // missing.
    const PublishedText stopped = source.ReadText("200", stop.get_token());
    EXPECT_EQ(stopped.error, "Stopped.");
    EXPECT_FALSE(stopped.text.has_value());
    EXPECT_FALSE(stopped.missing);
}

TEST_F(HttpSourceTest, ReadTextAcceptsAtMost64MiB) {
    HttpPublishedFiles source(*client_, nginx_->HttpUrl());
    const PublishedText exact = source.ReadText("limit/exact.txt", {});
    ASSERT_TRUE(exact.text.has_value()) << exact.error;
    EXPECT_EQ(exact.text->size(), kTextLimit);
    const PublishedText over = source.ReadText("limit/over.txt", {});
    EXPECT_FALSE(over.text.has_value());
    EXPECT_FALSE(over.missing);
    EXPECT_EQ(over.error, "limit/over.txt at " + nginx_->HttpUrl() + " is too large to be what the launcher reads.");
}

// A text cut short can still parse (a manifest listing half the build): a text counts only when
// its length was known and met. A part of it, sent for a request of the whole, or a head with two
// lengths, is no text either.
TEST_F(HttpSourceTest, ReadTextTakesOnlyATextKnownToBeWhole) {
    const std::string manifest = "a.bin 1 x\nb.bin 1 y\n";
    FaultServer server([&](FaultConnection& connection) {
        const std::string path = connection.Path();
        // No Content-Length and Connection: close, so the body ends with the connection and a
        // truncated text would look complete unless its length were required.
        if (path == "/cut") connection.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + manifest.substr(0, 10));
        if (path == "/part") {
            // A 206 partial answer to a request for the whole file.
            connection.Send(HttpAnswer(206, manifest.substr(0, 10), "Content-Range: bytes 0-9/20\r\n"));
        }
        // The extra Content-Length: 10 beside the answer's own gives the head two lengths.
        if (path == "/two-lengths") connection.Send(HttpAnswer(200, manifest, "Content-Length: 10\r\n"));
        if (path == "/chunks") {
            // Two chunks of hex size a, ten bytes each, then the zero-size terminator. Chunked
            // encoding marks its own end, so this text counts as whole.
            connection.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("a\r\n") +
                            manifest.substr(0, 10) + "\r\na\r\n" + manifest.substr(10) + "\r\n0\r\n\r\n");
        }
    });
    HttpPublishedFiles source(*client_, server.Url());
    struct Case {
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {"cut", "cut at " + server.Url() + " came without its length, so the launcher cannot tell whether it arrived whole."},
        {"part", "127.0.0.1 answered a range that was not asked for."},
        {"two-lengths", "127.0.0.1 answered " + server.Url() + "/two-lengths with more than one Content-Length header."},
    };
    for (const Case& c : cases) {
        const PublishedText text = source.ReadText(c.name, {});
        EXPECT_FALSE(text.text.has_value()) << c.name;
        EXPECT_FALSE(text.missing) << c.name;
        EXPECT_EQ(text.error, c.error);
    }
    const PublishedText chunked = source.ReadText("chunks", {});
    EXPECT_EQ(chunked.text, manifest) << chunked.error;
}

TEST_F(HttpSourceTest, FetchesWholeFilesAndRangesOverHttps) {
    TempDir folder;
    const std::string data = Testing::NoiseBytes(200000, 3);
    // The trailing "/" in the base is dropped, so the URLs have no double slash.
    HttpPublishedFiles source(*client_, nginx_->HttpsUrl() + "/");
    uint64_t reported = 0;
    const FetchProgress progress = [&](uint64_t bytes) { reported += bytes; };

    // The first 5000 bytes are already correct, so Fetch resumes there and reports only the
    // remaining 195000.
    WriteFile(folder / "big.part", data.substr(0, 5000));
    FetchResult result = source.Fetch("1.0.0.0/files/big.bin", folder / "big.part", data.size(), {}, progress);
    EXPECT_EQ(result.status, FetchStatus::Ok) << result.error;
    EXPECT_EQ(result.resumedFrom, 5000u);
    EXPECT_EQ(reported, data.size() - 5000);
    EXPECT_TRUE(ReadFile(folder / "big.part") == data);

    // Preallocated with zeros at full size; four threads fetch the ranges starting at 0, 50000,
    // 100000 and 150000 into it at once.
    WriteFile(folder / "ranged.part", std::string(data.size(), '\0'));
    std::vector<std::thread> threads;
    for (uint64_t offset = 0; offset < data.size(); offset += 50000) {
        threads.emplace_back([&, offset] {
            const FetchResult range =
                source.FetchRange("1.0.0.0/files/big.bin", folder / "ranged.part", offset, 50000, {}, {});
            EXPECT_EQ(range.status, FetchStatus::Ok) << range.error;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(ReadFile(folder / "ranged.part") == data);

    result = source.Fetch("1.0.0.0/files/absent.bin", folder / "absent.part", 10, {}, {});
    EXPECT_EQ(result.status, FetchStatus::Failed);
    // A 404 for a whole-file fetch marks the result missing, and because the server answered,
    // connectionFailed stays false.
    EXPECT_EQ(result.error, "localhost answered HTTP 404 for " + nginx_->HttpsUrl() + "/1.0.0.0/files/absent.bin.");
    EXPECT_TRUE(result.missing);
    EXPECT_FALSE(result.connectionFailed);
}

// A location whose download_servers.xml lists a failing server first and nginx's mirror second.
TEST_F(HttpSourceTest, OpenPublishedFilesFailsOverAlongTheListedServers) {
    // Fails for what it has, and has no build 9.9.9.9 either.
    FaultServer failing([](FaultConnection& connection) {
        const bool absent = connection.Path().find("/9.9.9.9/") != std::string::npos;
        connection.Send(absent ? HttpAnswer(404, "none") : HttpAnswer(500, "down"));
    });
    TempDir location;
    WriteFile(location / "download_servers.xml",
              "<servers>\n  <downloadServer>" + failing.Url() + "/ue</downloadServer>\n  <downloadServer>" +
                  nginx_->HttpsUrl() + "/mirror?from=list</downloadServer>\n</servers>\n");
    Testing::NginxServer listing(location.path());

    std::vector<std::chrono::milliseconds> pauses;
    FailoverPolicy policy;
    policy.waitHook = [&](std::chrono::milliseconds delay, std::stop_token) {
        pauses.push_back(delay);
        return true;
    };
    std::shared_ptr<IPublishedFiles> source = OpenPublishedFiles(listing.HttpUrl(), *client_, policy);
    // The failover source reports the listing location, not the server that answered.
    EXPECT_EQ(source->Location(), listing.HttpUrl());

    const PublishedText manifest = source->ReadText("1.0.0.0/manifest.txt", {});
    ASSERT_TRUE(manifest.text.has_value()) << manifest.error;
    EXPECT_EQ(*manifest.text, "manifest");
    // The failing server's 500 is followed by one 3000 ms pause before the mirror answers.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{3000ms});
    ASSERT_EQ(failing.Requests().size(), 1u);
    EXPECT_TRUE(failing.Requests()[0].starts_with("GET /ue/1.0.0.0/manifest.txt HTTP/1.1\r\n"));
    const std::vector<std::string> mirrorLog = nginx_->AccessLog();
    EXPECT_NE(mirrorLog.back().find("GET /mirror/1.0.0.0/manifest.txt 200"), std::string::npos);

    // Absent everywhere: missing after one pass, without a pause; the list was read once.
    pauses.clear();
    const PublishedText absent = source->ReadText("9.9.9.9/manifest.txt", {});
    EXPECT_TRUE(absent.missing) << absent.error;
    EXPECT_FALSE(absent.text.has_value());
    // Exactly one more request reached the failing server, and its 404 brought no pause.
    EXPECT_EQ(failing.Requests().size(), 2u);
    EXPECT_TRUE(pauses.empty());
    std::size_t listReads = 0;
    // A bool adds 0 or 1, one for each access log line that names the list.
    for (const std::string& line : listing.AccessLog()) listReads += line.find("/download_servers.xml") != std::string::npos;
    EXPECT_EQ(listReads, 1u);
}

// A refused port listed first: it is asked once, without a pause after it, and then passed over;
// a file the mirror does not have is missing, although the first server could not say so.
TEST_F(HttpSourceTest, ARefusedServerIsPassedOverAndHidesNoMissingFile) {
    // The first listed server is a loopback port from FreeLoopbackPort; the direct read below
    // checks that connecting to it fails.
    const std::string refused = "http://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());
    TempDir location;
    WriteFile(location / "download_servers.xml", "<servers>\n  <downloadServer>" + refused +
                                                     "/ue</downloadServer>\n  <downloadServer>" + nginx_->HttpsUrl() +
                                                     "/mirror</downloadServer>\n</servers>\n");
    Testing::NginxServer listing(location.path());
    int pauses = 0;
    FailoverPolicy policy;
    policy.waitHook = [&](std::chrono::milliseconds, std::stop_token) {
        ++pauses;
        return true;
    };
    std::shared_ptr<IPublishedFiles> source = OpenPublishedFiles(listing.HttpUrl(), *client_, policy);

    // Asked directly, this server reports a connection failure, not a missing file.
    const PublishedText direct = HttpPublishedFiles(*client_, refused).ReadText("1.0.0.0/manifest.txt", {});
    EXPECT_TRUE(direct.connectionFailed);
    EXPECT_FALSE(direct.missing);

    const PublishedText manifest = source->ReadText("1.0.0.0/manifest.txt", {});
    ASSERT_TRUE(manifest.text.has_value()) << manifest.error;
    const PublishedText zipped = source->ReadText("1.0.0.0/zipped.txt", {});
    EXPECT_FALSE(zipped.text.has_value());
    EXPECT_TRUE(zipped.missing);
    // The message is the mirror's 404; the first server's connection failure neither hides the
    // missing file nor changes the message.
    EXPECT_EQ(zipped.error, "localhost answered HTTP 404 for " + nginx_->HttpsUrl() + "/mirror/1.0.0.0/zipped.txt.");
    TempDir folder;
    const FetchResult absent = source->Fetch("1.0.0.0/files/absent.bin", folder / "absent.part", 10, {}, {});
    EXPECT_EQ(absent.status, FetchStatus::Failed);
    EXPECT_TRUE(absent.missing);
    const FetchResult big = source->Fetch("1.0.0.0/files/big.bin", folder / "big.part", 200000, {}, {});
    EXPECT_EQ(big.status, FetchStatus::Ok) << big.error;
    // No pause at all: a connection failure moves on to the next server at once, unlike the 500 in
    // the previous test.
    EXPECT_EQ(pauses, 0);
}

TEST_F(HttpSourceTest, WithoutAServerListTheLocationServesItself) {
    // This location has no download_servers.xml, so the location itself answers, with range
    // support.
    std::shared_ptr<IPublishedFiles> source = OpenPublishedFiles(nginx_->HttpsUrl(), *client_, FailoverPolicy{});
    const PublishedText manifest = source->ReadText("1.0.0.0/manifest.txt", {});
    ASSERT_TRUE(manifest.text.has_value()) << manifest.error;
    EXPECT_EQ(*manifest.text, "manifest");
    EXPECT_TRUE(source->SupportsRanges());
}

}  // namespace
}  // namespace Tav::Launcher

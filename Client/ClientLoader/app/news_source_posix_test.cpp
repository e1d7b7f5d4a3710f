// The window's news fetcher on the real HTTP client against nginx over https on loopback, with
// the test authority as the only trusted one.
#include "app/news_source.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Testing/local_servers.h"
#include "Testing/temp_dir.h"
#include "http/curl_http_client_posix.h"

namespace Tav::Launcher {
namespace {

constexpr char kNewsFile[] = "ISteamNews/GetNewsForApp/v2/index.html";
constexpr char kBody[] = R"({"appnews":{"appid":7,"newsitems":[]}})";

class NewsSourceTest : public testing::Test {
protected:
    NewsSourceTest() : nginx_(root_.path()) {}

    std::shared_ptr<IHttpClient> TrustingClient() const {
        return std::make_shared<CurlHttpClient>(
            HttpClientSettings{},
            Testing::FixedEnvironment({{"SSL_CERT_FILE", nginx_.certificates().authority.string()}}));
    }

    NewsFeedSettings Feed(std::string appId) const {
        return {"localhost:" + std::to_string(nginx_.httpsPort()), std::move(appId)};
    }

    long NewsRequests() const {
        const auto lines = nginx_.AccessLog();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("GetNewsForApp") != std::string::npos;
        });
    }

    Testing::TempDir root_;
    Testing::NginxServer nginx_;
};

// The fetcher holds its share of the client: it still fetches once every other holder is gone,
// as on a news thread that outlives the launcher's teardown.
TEST_F(NewsSourceTest, DeliversTheBodyOfA200AndHoldsTheClient) {
    Testing::WriteFile(root_ / kNewsFile, kBody);
    std::shared_ptr<IHttpClient> client = TrustingClient();
    const NewsFetcher fetch = HttpNewsFetcher(client, Feed("7"));
    client.reset();
    EXPECT_EQ(fetch(), std::optional<std::string>(kBody));
    EXPECT_EQ(NewsRequests(), 1);
}

// A 404 page is not news: every attempt fails (with the real pauses between them) and the page
// gets nothing. Without an application id nothing is asked at all.
TEST_F(NewsSourceTest, AnErrorPageOrNoApplicationIdGivesNothing) {
    EXPECT_EQ(HttpNewsFetcher(TrustingClient(), Feed("7"))(), std::nullopt);
    EXPECT_EQ(NewsRequests(), 3);
    Testing::WriteFile(root_ / kNewsFile, kBody);
    EXPECT_EQ(HttpNewsFetcher(TrustingClient(), Feed(""))(), std::nullopt);
    EXPECT_EQ(NewsRequests(), 3);
}

// The bound on what reaches the page: a body of exactly 4 MiB is news, one byte more is a failed
// attempt (every attempt, with the real pauses between them), never handed on.
TEST_F(NewsSourceTest, AnAnswerAboveFourMiBIsNoNews) {
    Testing::WriteFile(root_ / kNewsFile, std::string(kMostNewsBytes, 'n'));
    const std::optional<std::string> exact = HttpNewsFetcher(TrustingClient(), Feed("7"))();
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), kMostNewsBytes);

    Testing::WriteFile(root_ / kNewsFile, std::string(kMostNewsBytes + 1, 'n'));
    EXPECT_EQ(HttpNewsFetcher(TrustingClient(), Feed("7"))(), std::nullopt);
    EXPECT_EQ(NewsRequests(), 4);
}

// Answers no local server gives on purpose, scripted per request: a 200 whose body simply ended
// with the connection, one cut short, and one that grows past the bound without announcing its
// length. None of them is news.
class ScriptedClient final : public IHttpClient {
public:
    HttpResult Get(std::string_view, uint64_t, const HttpBodyCallback& body, std::stop_token,
                   std::optional<uint64_t>) override {
        const int call = calls++;
        HttpResponseHead head{200, false, std::nullopt};
        if (call == 0) {
            head.closeDelimited = true;
            (void)body(head, std::span<const char>("{\"appnews\"", 10));
            return HttpResult{HttpOutcome::Ok, head, {}};
        }
        if (call == 1) {
            head.contentLength = 20;
            (void)body(head, std::span<const char>("{\"appnews\"", 10));
            return HttpResult{HttpOutcome::Failed, head, "The connection to h was lost part-way."};
        }
        const std::string block(65536, 'n');
        for (std::size_t sent = 0; sent <= kMostNewsBytes; sent += block.size()) {
            if (!body(head, block)) return HttpResult{HttpOutcome::Stopped, head, {}};
        }
        return HttpResult{HttpOutcome::Ok, head, {}};
    }
    int calls = 0;
};

TEST(NewsSourceScriptedTest, OnlyAWholeBodyWithinTheBoundIsNews) {
    auto client = std::make_shared<ScriptedClient>();
    EXPECT_EQ(HttpNewsFetcher(client, {"news.example", "7"})(), std::nullopt);
    EXPECT_EQ(client->calls, 3);
}

}  // namespace
}  // namespace Tav::Launcher

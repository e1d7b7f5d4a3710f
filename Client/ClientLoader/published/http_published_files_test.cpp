/*
 * Checks, without a network, how HttpPublishedFiles turns a location and a name into a URL and how
 * ParseDownloadServers scans a server list. A recording client that fails every request is given
 * to the source, and each table row is compared by value.
 */
#include "published/http_published_files.h"

#include <gtest/gtest.h>

#include <memory>

namespace Tav::Launcher {
namespace {

// Records the URLs asked for and answers with a fixed result.
class RecordingClient final : public IHttpClient {
public:
    HttpResult Get(std::string_view url, uint64_t, const HttpBodyCallback&, std::stop_token,
                   std::optional<uint64_t>) override {
        urls.emplace_back(url);
        return HttpResult{HttpOutcome::Failed, {}, "no"};
    }
    std::vector<std::string> urls;
};

TEST(HttpPublishedFilesTest, NamesBecomeUrlsUnderTheBase) {
    auto client = std::make_shared<RecordingClient>();
    struct Case {
        const char* location;
        const char* name;
        const char* url;
    };
    // Row by row: the location's query moves after the joined path and its fragment is dropped;
    // repeated trailing slashes collapse to one; a '#' ends the location even before a '?'; a bare
    // host gains the '/' separator; in names, space, '+', '?', '#', '&', '%' and each non-ASCII
    // byte are percent-encoded, while '~' and '_' stay.
    const Case cases[] = {
        {"https://d.example/ue/?key=1#frag", "1.2.3.4/manifest.txt", "https://d.example/ue/1.2.3.4/manifest.txt?key=1"},
        {"https://d.example/ue///", "a b+c~_d", "https://d.example/ue/a%20b%2Bc~_d"},
        {"https://d.example/ue#x?y", "f", "https://d.example/ue/f"},
        {"https://d.example", "files/\xC3\xA9t\xE9/%", "https://d.example/files/%C3%A9t%E9/%25"},
        {"https://d.example/ue", "x?y#z&", "https://d.example/ue/x%3Fy%23z%26"},
    };
    for (const Case& c : cases) {
        HttpPublishedFiles source(client, c.location);
        EXPECT_EQ(source.UrlOf(c.name), c.url);
    }
    // Location drops the query, the fragment and the trailing slash.
    EXPECT_EQ(HttpPublishedFiles(client, "https://d.example/ue/?q#f").Location(), "https://d.example/ue");
}

TEST(ParseDownloadServersTest, TolerantScan) {
    struct Case {
        std::string text;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<servers>\n  <!-- main -->\n  <downloadServer>https://a.example/ue</downloadServer>\n"
         "  <downloadServer id=\"2\">\r\n\t http://b.example/ue?x=1&amp;y=2 \r\n</downloadServer>\n</servers>",
         {"https://a.example/ue", "http://b.example/ue?x=1&y=2"}},
        {"<!-- <downloadServer>https://hidden.example</downloadServer> --><downloadServer>https://a</downloadServer>",
         {"https://a"}},
        {"<downloadServer>https://a</downloadServer><!-- unterminated <downloadServer>https://b</downloadServer>",
         {"https://a"}},
        {"<downloadServers>https://plural</downloadServers><downloadServer/><downloadServer />"
         "<downloadServer>https://c</downloadServer>",
         {"https://c"}},
        {"<downloadServer>https://a</downloadServer><downloadServer>https://cut", {"https://a"}},
        {"<downloadServer>HTTPS://UPPER.example</downloadServer><downloadServer>ftp://x</downloadServer>"
         "<downloadServer>/relative</downloadServer><downloadServer>http://</downloadServer>"
         "<downloadServer>https:/</downloadServer>",
         {"HTTPS://UPPER.example", "http://"}},
        {"<downloadServer>https://a/&#38;&lt;&gt;&quot;&apos;&amp;amp;&bogus;</downloadServer>", {"https://a/&#38;<>\"'&amp;&bogus;"}},
        {"<downloadServer>https://a</downloadServer><downloadServer>https://a</downloadServer>", {"https://a", "https://a"}},
        {"<downloadServer", {}},
        {"<downloadServer>https://x", {}},
        {"", {}},
        {std::string("<downloadServer>https://\0nul</downloadServer>", 45), {std::string("https://\0nul", 12)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseDownloadServers(c.text), c.servers) << c.text;
    }
}

}  // namespace
}  // namespace Tav::Launcher

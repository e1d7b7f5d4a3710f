/*
 * Checks how page requests are matched against the resource table, typed and answered, and that
 * the bytes embedded in the binary match the files the page build produced. FindPageResource turns
 * a request URI into a table row, MimeTypeFor picks a content type from a row's path, and
 * AnswerPageRequest combines both with a lookup that returns the row's bytes. The last tests run
 * AnswerPageRequest over the real PageResourceBytes, so they fail if the build did not embed the
 * page.
 */
#include "window/page_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Testing/temp_dir.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

// Owned copy of PageOrigin, so the tests can append paths to it and edit it.
std::u16string Origin() {
    return std::u16string(PageOrigin());
}

// Converts a URI to UTF-8 so a failing expectation can print it.
std::string Utf8(std::u16string_view text) {
    return WideToUtf8(text);
}

TEST(FindPageResourceTest, MapsRequestUrisToRows) {
    struct Case {
        std::u16string uri;
        std::optional<int> id;
    };
    // Variants of the origin are built from the origin itself, so these cases keep working if
    // PageOrigin changes.
    const std::u16string origin = Origin();
    std::u16string otherHost = origin;
    // Inserting a character before the origin's last character changes only the host, leaving the
    // trailing character and the scheme as they were.
    otherHost.insert(otherHost.size() - 1, u"x");
    std::u16string otherScheme = origin;
    // Replaces everything before the first ':' with "http", so the host and path stay the same and
    // only the scheme differs.
    otherScheme.replace(0, otherScheme.find(u':'), u"http");
    // Query and fragment are ignored, and the bare origin serves the same row as index.html. Paths
    // are compared exactly: a different case, a leading slash, percent-encoding (which is not
    // decoded), a folder, a trailing slash or an extra extension all find nothing.
    const Case cases[] = {
        {origin, 5028},
        {origin + u"?view=patching", 5028},
        {origin + u"#top", 5028},
        {origin + u"index.html", 5028},
        {origin + u"assets/index.js?v=2", 5002},
        {origin + u"assets/index.css#x?y", 5001},
        {origin + u"shopitems/ShopItem6.jpeg", 5034},
        {origin + u"assets/Index.js", std::nullopt},
        {origin + u"/assets/index.js", std::nullopt},
        {origin + u"assets%2Findex.js", std::nullopt},
        {origin + u"backgrounds/bg1%2Ejpg", std::nullopt},
        {origin + u"assets/", std::nullopt},
        {origin + u"index.html/", std::nullopt},
        {origin + u"assets/index.js.map", std::nullopt},
        {origin.substr(0, origin.size() - 1), std::nullopt},
        {otherHost + u"index.html", std::nullopt},
        {otherScheme + u"index.html", std::nullopt},
        {u"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<PageResource> row = FindPageResource(kPageResources, c.uri);
        // A missing row becomes nullopt and a found row becomes its id, so one comparison covers
        // both outcomes.
        EXPECT_EQ(row ? std::optional<int>(row->id) : std::nullopt, c.id) << Utf8(c.uri);
    }
}

// With duplicate paths, the row listed first is the one returned.
TEST(FindPageResourceTest, TakesTheFirstOfTwoEqualRows) {
    const PageResource table[] = {{u"a.js", 1}, {u"a.js", 2}};
    const std::optional<PageResource> row = FindPageResource(table, Origin() + u"a.js");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, 1);
}

TEST(MimeTypeForTest, ChoosesByTheLastExtensionInLowerCase) {
    // The extension is taken from the final dot and matched without regard to case. It must sit in
    // the last path segment and be non-empty, so "archive.png.gz", "folder.css/file", "trailing."
    // and unknown extensions all fall back to application/octet-stream.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"index.html", "text/html; charset=utf-8"},
        {u"assets/index.js", "text/javascript; charset=utf-8"},
        {u"assets/index.css", "text/css; charset=utf-8"},
        {u"data/news.json", "application/json"},
        {u"logo.svg", "image/svg+xml"},
        {u"shopitems/ShopItem3.png", "image/png"},
        {u"backgrounds/bg1.jpg", "image/jpeg"},
        {u"shopitems/ShopItem1.jpeg", "image/jpeg"},
        {u"communityIcons/communityA.ico", "image/x-icon"},
        {u"a.woff2", "font/woff2"},
        {u"a.woff", "font/woff"},
        {u"PICTURE.JPG", "image/jpeg"},
        {u"Index.HtMl", "text/html; charset=utf-8"},
        {u"archive.png.gz", "application/octet-stream"},
        {u"folder.css/file", "application/octet-stream"},
        {u"README", "application/octet-stream"},
        {u"", "application/octet-stream"},
        {u"trailing.", "application/octet-stream"},
        {u"a.woff3", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(MimeTypeFor(path), type) << Utf8(path);
    }
}

// A successful answer carries only Content-Type and the Content-Security-Policy, joined by CRLF
// with no trailing separator.
TEST(AnswerPageRequestTest, ServesAFileWithExactlyTheTwoHeaders) {
    const std::uint8_t script[] = {'o', 'k'};
    const PageBytesLookup lookup = [&](int id) -> std::optional<PageBytes> {
        if (id == 5002) return PageBytes(script);
        return std::nullopt;
    };
    const PageResponse response =
        AnswerPageRequest(kPageResources, Origin() + u"assets/index.js?x=1", lookup);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.contentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(response.headers,
              "Content-Type: text/javascript; charset=utf-8\r\n"
              "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: https:; frame-src https://www.youtube-nocookie.com; "
              "font-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    // Comparing pointers shows the body is a view of the lookup's own buffer, not a copy of it.
    EXPECT_EQ(response.body.data(), script) << "served in place, not copied";
    EXPECT_EQ(response.body.size(), 2u);
}

// Every case gives the same bare 404, with no headers and no body, whether the lookup fails or the
// URI never matches a row.
TEST(AnswerPageRequestTest, AnswersNotFoundWithoutContent) {
    const PageBytesLookup nothing = [](int) -> std::optional<PageBytes> { return std::nullopt; };
    const PageBytesLookup everything = [](int) -> std::optional<PageBytes> {
        static const std::uint8_t byte = 1;
        return PageBytes(&byte, 1);
    };
    const struct {
        const char* what;
        std::u16string uri;
        const PageBytesLookup* lookup;
    } cases[] = {
        {"a table row missing from the executable", Origin() + u"index.html", &nothing},
        {"a path outside the table", Origin() + u"secret.txt", &everything},
        {"a parent folder path", Origin() + u"../index.html", &everything},
        {"another origin", u"https://example.com/index.html", &everything},
    };
    for (const auto& c : cases) {
        const PageResponse response = AnswerPageRequest(kPageResources, c.uri, *c.lookup);
        EXPECT_EQ(response.status, 404) << c.what;
        EXPECT_EQ(response.reason, "Not Found") << c.what;
        EXPECT_EQ(response.headers, "") << c.what;
        EXPECT_TRUE(response.body.empty()) << c.what;
    }
}

// The build embeds the built page: every row's bytes are in this binary and equal the file
// the page build wrote.
TEST(PageResourceBytesTest, EveryRowIsEmbeddedWithTheBuiltFile) {
    // TAV_PAGE_DIST is set by the build and points to the page build's output folder.
    const std::filesystem::path dist = TAV_PAGE_DIST;
    for (const PageResource& row : kPageResources) {
        SCOPED_TRACE(Utf8(row.path));
        const std::optional<PageBytes> bytes = PageResourceBytes(row.id);
        ASSERT_TRUE(bytes);
        EXPECT_FALSE(bytes->empty());
        const std::string file = Testing::ReadFile(dist / PathFromUtf8(Utf8(row.path)));
        // Sizes are compared first so a length mismatch gets its own failure message; the full
        // content comparison follows.
        EXPECT_EQ(bytes->size(), file.size());
        EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == file);
    }
    // These ids are expected to have no embedded resource.
    EXPECT_FALSE(PageResourceBytes(5000));
    EXPECT_FALSE(PageResourceBytes(5035));
}

TEST(PageResourceBytesTest, TheEmbeddedPageServesItsStartPage) {
    const PageResponse response = AnswerPageRequest(
        kPageResources, Origin(), [](int id) { return PageResourceBytes(id); });
    ASSERT_EQ(response.status, 200);
    const std::string html(response.body.begin(), response.body.end());
    EXPECT_THAT(html, testing::HasSubstr("<title>Halvoria</title>"));
    // The start page loads its script by an absolute path, which resolves against the page origin.
    EXPECT_THAT(html, testing::HasSubstr("src=\"/assets/index.js\""));
}

}  // namespace
}  // namespace Tav::Launcher

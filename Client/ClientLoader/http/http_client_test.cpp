/*
 * Checks the client's pure rules without any network: which download URLs pass with and without
 * the any-host switch, how a Range header value is built from an offset and an optional length,
 * how origins and refusal messages are formatted, and how JudgeResponseHead turns a status, a
 * Content-Range and a duplicated header name into a final HttpResult, or into nothing when the
 * body may be read.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

// Each row is run with IsDownloadUrlAllowed. The second column is the any-host switch, which lets
// plain http reach any host but never admits other schemes or URLs that fail to parse.
TEST(HttpClientRulesTest, UrlPolicy) {
    struct Case {
        const char* url;
        bool anyHost;
        bool allowed;
    };
    // The rows pin down these rules: https passes. Plain http passes only to loopback names and
    // addresses or to a host below the test zone. Any other scheme, a missing "://", an empty
    // host, userinfo, or a percent-escape in the host is refused.
    const Case cases[] = {
        {"https://download.halvoria.com/ue/x", false, true},
        {"HTTPS://Download.Halvoria.com/", false, true},
        {"http://localhost:8080/x", false, true},  // the port is not part of the host
        {"http://127.0.0.1/x", false, true},
        {"http://[::1]:81/x", false, true},
        {"http://download.qa2.test.halvoria-games.com/ue/", false, true},
        {"http://test.halvoria-games.com/", false, false},  // the zone itself is no environment
        {"http://download.halvoria.com/ue/x", false, false},
        {"http://download.halvoria.com/ue/x", true, true},
        {"http://127.0.0.2/x", false, false},
        {"http://localhost.evil.example/", false, false},
        {"https://user@download.halvoria.com/", false, false},  // "@" makes the URL unparsable
        {"https://user@download.halvoria.com/", true, false},
        {"ftp://download.halvoria.com/x", true, false},
        {"file:///etc/passwd", true, false},
        {"download.halvoria.com/x", true, false},  // no "://"
        {"https://", false, false},
        {"https://exa%6dple.com/", false, false},
    };
    for (const Case& c : cases) {
        // Streaming the URL and the flag makes a failing row identifiable among the others.
        EXPECT_EQ(IsDownloadUrlAllowed(c.url, c.anyHost), c.allowed) << c.url << " any host " << c.anyHost;
    }
}

// An empty value means no Range header at all: offset 0 with no length, or a zero length, asks for
// the whole body.
TEST(HttpClientRulesTest, RangeHeaderAndMessages) {
    EXPECT_EQ(RangeHeaderValue(0, std::nullopt), "");
    EXPECT_EQ(RangeHeaderValue(0, 0), "");
    EXPECT_EQ(RangeHeaderValue(100, std::nullopt), "bytes=100-");
    EXPECT_EQ(RangeHeaderValue(100, 0), "bytes=100-");
    EXPECT_EQ(RangeHeaderValue(0, 1), "bytes=0-0");
    // A bounded range ends at offset + length - 1: 134217728 + 134217728 - 1 = 268435455.
    EXPECT_EQ(RangeHeaderValue(134217728, 134217728), "bytes=134217728-268435455");
    // With length 1 the end equals the offset, so even the largest offset fits without overflow.
    EXPECT_EQ(RangeHeaderValue(UINT64_MAX, 1), "bytes=18446744073709551615-18446744073709551615");
    // The end would be UINT64_MAX - 1 + 3 - 1, one past UINT64_MAX, so the open-ended form is used
    // instead.
    EXPECT_EQ(RangeHeaderValue(UINT64_MAX - 1, 3), "bytes=18446744073709551614-");  // the end would wrap
    // The end is 0 + UINT64_MAX - 1, which still fits.
    EXPECT_EQ(RangeHeaderValue(0, UINT64_MAX), "bytes=0-18446744073709551614");

    // OriginUrl adds the trailing slash and brackets a bare IPv6 literal, but it does not add a
    // second pair of brackets.
    EXPECT_EQ(OriginUrl("http", "127.0.0.1"), "http://127.0.0.1/");
    EXPECT_EQ(OriginUrl("https", "::1"), "https://[::1]/");
    EXPECT_EQ(OriginUrl("https", "[::1]"), "https://[::1]/");
    // The message drops the query and fragment, so anything carried there never reaches the
    // player.
    EXPECT_EQ(RefusedUrlMessage("http://example.com/a?key=secret#x"),
              "The launcher does not download http://example.com/a: only https is allowed, or http to a test "
              "environment or this machine.");
}

// A nullopt verdict means the head was accepted and the body may be streamed. Otherwise the
// verdict's outcome and its player message are compared exactly.
TEST(HttpClientRulesTest, ResponseHeads) {
    // The query in this URL never appears in the expected messages, which quote the URL without
    // it.
    const std::string url = "https://h.example/f?token=1";
    const std::string notAsked = "h.example answered a range that was not asked for.";
    struct Case {
        uint32_t status;
        std::optional<std::string_view> contentRange;
        uint64_t offset;
        bool rangeRequested;
        std::string_view duplicated;
        std::optional<HttpOutcome> outcome;  // nothing: the body may follow
        std::string error;
    };
    // A 206 passes only when a range was requested and Content-Range uses the "bytes" unit and
    // starts exactly at the requested offset. The end and the total may be absent. A 200 always
    // passes.
    const Case cases[] = {
        {200, std::nullopt, 0, false, {}, std::nullopt, ""},
        {200, std::nullopt, 500, true, {}, std::nullopt, ""},  // a whole file for a range: the caller's business
        {206, "bytes 500-999/1000", 500, true, {}, std::nullopt, ""},
        {206, "bytes 500-", 500, true, {}, std::nullopt, ""},
        {206, "bytes 0-99/1000", 0, true, {}, std::nullopt, ""},
        // A part answered to a request for the whole body would pass for all of it.
        {206, "bytes 0-99/1000", 0, false, {}, HttpOutcome::Failed, notAsked},
        {206, "bytes 0-499/1000", 500, true, {}, HttpOutcome::Failed, notAsked},
        {206, std::nullopt, 500, true, {}, HttpOutcome::Failed, notAsked},
        {206, "bytes -500/1000", 500, true, {}, HttpOutcome::Failed, notAsked},
        {206, "bytes 99999999999999999999-1/2", 0, true, {}, HttpOutcome::Failed, notAsked},
        {206, "items 500-999/1000", 500, true, {}, HttpOutcome::Failed, notAsked},
        // Two lengths, or two ranges: which one counts is anybody's guess.
        {200, std::nullopt, 0, false, "Content-Length", HttpOutcome::Failed,
         "h.example answered https://h.example/f with more than one Content-Length header."},
        {206, "bytes 500-999/1000", 500, true, "Content-Range", HttpOutcome::Failed,
         "h.example answered https://h.example/f with more than one Content-Range header."},
        {401, std::nullopt, 0, false, {}, HttpOutcome::Failed,
         "h.example answered HTTP 401 for https://h.example/f: the download needs a login, which the launcher does not offer."},
        {403, std::nullopt, 0, false, {}, HttpOutcome::Refused, "h.example refused the download of https://h.example/f."},
        {302, std::nullopt, 0, false, {}, HttpOutcome::Failed,
         "h.example redirected the download of https://h.example/f, and the launcher does not follow redirects."},
        {300, std::nullopt, 0, false, {}, HttpOutcome::Failed,
         "h.example redirected the download of https://h.example/f, and the launcher does not follow redirects."},
        {404, std::nullopt, 0, false, "Content-Length", HttpOutcome::Failed,
         "h.example answered HTTP 404 for https://h.example/f."},
        {0, std::nullopt, 0, false, {}, HttpOutcome::Failed, "h.example answered HTTP 0 for https://h.example/f."},
    };
    for (const Case& c : cases) {
        // The head's partial flag follows the status, and every head claims a length of 1000, so
        // the test can see whether a verdict keeps or drops it.
        const HttpResponseHead head{c.status, c.status == 206, 1000};
        const std::optional<HttpResult> verdict =
            JudgeResponseHead("h.example", url, head, c.contentRange, c.offset, c.rangeRequested, c.duplicated);
        // ASSERT rather than EXPECT, because the lines below dereference c.outcome only when both
        // sides agree.
        ASSERT_EQ(verdict.has_value(), c.outcome.has_value())
            << c.status << " " << c.contentRange.value_or("-") << " " << c.rangeRequested << " " << c.duplicated;
        if (verdict) {
            EXPECT_EQ(verdict->outcome, *c.outcome);
            EXPECT_EQ(verdict->error, c.error);
            EXPECT_EQ(verdict->head.status, c.status);
            // A rejected 206 may keep its length. Any other rejection, and any duplicated header,
            // must leave the verdict with no Content-Length.
            if (c.status != 206 || !c.duplicated.empty()) {
                EXPECT_FALSE(verdict->head.contentLength.has_value());
            }
        }
    }
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * These tests cover the UTF-8 and UTF-16 conversions, the repair of ill-formed UTF-8, path
 * conversion, the message forms of paths and URLs, and decimal parsing. One table drives
 * IsValidUtf8, Utf8ToWide and WideToUtf8 together, so validity and conversion must agree at every
 * boundary. Those boundaries are the smallest and largest value of each length, the surrogate gap,
 * overlong forms and truncations. Every repaired text is also checked again with the strict
 * validator.
 */
#include "core/text.h"

#include <system_error>

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

TEST(TextTest, Utf8ValidationAndConversionAgree) {
    struct Case {
        const char* name;
        std::string utf8;
        bool valid;
        std::u16string utf16;  // expected conversion when valid
    };
    // The cases sit on each side of a limit. C2 80 is the smallest two-byte form, and ED 9F BF and
    // EE 80 80 bracket the surrogate gap. F4 8F BF BF is the largest value and F4 90 80 80 the
    // first one past it. The NUL case gives explicit lengths so that the NUL stays inside the
    // text.
    const Case cases[] = {
        {"empty", "", true, u""},
        {"ASCII", "Halvoria 1.0", true, u"Halvoria 1.0"},
        {"NUL inside", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
        {"two bytes", "\xC3\xA4", true, u"\u00E4"},
        {"smallest two bytes", "\xC2\x80", true, u"\u0080"},
        {"three bytes", "\xE2\x82\xAC", true, u"\u20AC"},
        {"last before surrogates", "\xED\x9F\xBF", true, u"\uD7FF"},
        {"first after surrogates", "\xEE\x80\x80", true, u"\uE000"},
        {"U+FFFF", "\xEF\xBF\xBF", true, u"\uFFFF"},
        {"four bytes", "\xF0\x9F\x8E\xAE", true, u"\U0001F3AE"},
        {"U+10000", "\xF0\x90\x80\x80", true, u"\U00010000"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
        {"overlong slash in two bytes", "\xC0\xAF", false, u""},
        {"overlong in two bytes (C1)", "\xC1\xBF", false, u""},
        {"overlong in three bytes", "\xE0\x80\xAF", false, u""},
        {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", false, u""},
        {"overlong in four bytes", "\xF0\x8F\xBF\xBF", false, u""},
        {"high surrogate", "\xED\xA0\x80", false, u""},
        {"low surrogate", "\xED\xBF\xBF", false, u""},
        {"encoded surrogate pair", "\xED\xA0\xBD\xED\xBE\x8E", false, u""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, u""},
        {"F5 lead", "\xF5\x80\x80\x80", false, u""},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false, u""},
        {"FF byte", "a\xFF", false, u""},
        {"lone continuation", "\x80", false, u""},
        {"truncated two bytes", "\xC3", false, u""},
        {"truncated three bytes", "ab\xE2\x82", false, u""},
        {"truncated four bytes", "\xF0\x9F\x8E", false, u""},
        {"continuation missing mid-text", "\xE2\x82" "a", false, u""},
        {"bad byte after a good one", "\xC3\xA4\xC3", false, u""},
    };
    // For an invalid case the expected UTF-16 is empty, because Utf8ToWide gives nothing on
    // failure. Only valid cases are converted back, and the bytes must come back exactly.
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.utf8), c.valid) << c.name;
        EXPECT_EQ(Utf8ToWide(c.utf8), c.utf16) << c.name;
        if (c.valid) {
            EXPECT_EQ(WideToUtf8(c.utf16), c.utf8) << c.name;  // the round trip is exact
        }
    }
}

TEST(TextTest, ReplaceInvalidUtf8ReplacesEachMaximalIllFormedPart) {
    const std::string r = "\xef\xbf\xbd";
    // Each pair is an input and its expected repair, with `r` as the replacement. A truncated
    // sequence costs one r however many bytes it had. A lead byte that can never start a valid
    // sequence, or whose next byte is out of range, costs one r per byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xef\xbf\xbd", r},
        {"a\xff" "b", "a" + r + "b"},
        {"\x80\x80", r + r},                        // stray continuation bytes
        {"\xe2\x82", r},                            // truncated at the end: one part
        {"\xe2\x82x", r + "x"},                     // truncated before ASCII
        {"\xf0\x9f\x98\xc3\xa4", r + "\xc3\xa4"},    // truncated before a valid letter
        {"\xc0\x80", r + r},                        // overlong lead: each byte alone
        {"\xe0\x80\x80", r + r + r},                // overlong three-byte form
        {"\xed\xa0\x80", r + r + r},                // a surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
        {"\xf5\x80", r + r},
        {"\xc3", r},
    };
    for (const auto& [text, repaired] : cases) {
        EXPECT_EQ(ReplaceInvalidUtf8(text), repaired) << testing::PrintToString(text);
        // The repair must pass strict validation whatever the input was.
        EXPECT_TRUE(IsValidUtf8(ReplaceInvalidUtf8(text)));
    }
}

TEST(TextTest, Utf16WithUnpairedSurrogatesGivesNothing) {
    // Each shape of unpaired surrogate empties the whole result rather than leaving a partial
    // text. The last check shows that a proper pair still converts to four bytes.
    const std::u16string cases[] = {
        std::u16string(1, u'\xD800'),
        std::u16string(1, u'\xDFFF'),
        u"a" + std::u16string(1, u'\xD83C'),                   // high surrogate at the end
        u"a" + std::u16string(1, u'\xD83C') + u"b",            // high surrogate, then no low
        std::u16string(1, u'\xDF2E') + std::u16string(1, u'\xD83C'),  // swapped pair
        std::u16string(2, u'\xD83C'),                          // two highs
    };
    for (const auto& text : cases) {
        EXPECT_EQ(WideToUtf8(text), "") << text.size();
    }
    EXPECT_EQ(WideToUtf8(u"\xD83C\xDFAE"), "\xF0\x9F\x8E\xAE");
}

TEST(TextTest, PathFromUtf8ThrowsOnInvalidText) {
    // The same path as the system's own form (UTF-16 on Windows) gives.
    EXPECT_EQ(PathFromUtf8("Games/Halvoria \xC3\xA4/Halvoria.exe"),
              std::filesystem::path(u"Games/Halvoria \u00E4/Halvoria.exe"));
    // Empty text is valid UTF-8, so it gives an empty path instead of throwing.
    EXPECT_EQ(PathFromUtf8(""), std::filesystem::path());
    // An invalid byte, an overlong form and an encoded surrogate must each throw
    // illegal_byte_sequence. ADD_FAILURE is reached only when nothing was thrown.
    for (const char* bad : {"g\xFF", "\xC0\xAF", "\xED\xA0\x80"}) {
        try {
            (void)PathFromUtf8(bad);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(std::errc::illegal_byte_sequence));
        }
    }
}

TEST(TextTest, MessageFormsOfPathsAndUrls) {
    // Backslashes become slashes, and a non-ASCII component comes out as UTF-8 whatever the
    // system's own path form is.
    EXPECT_EQ(PathForMessage("C:\\Games\\Halvoria\\.launcher"), "C:/Games/Halvoria/.launcher");
    EXPECT_EQ(PathForMessage(std::filesystem::path("/games") / u"h\u00E4" / "x"),
              "/games/h\xC3\xA4/x");

    struct Case {
        const char* url;
        const char* display;
    };
    // A query or fragment is dropped from where it starts, and a text that begins with "?" leaves
    // nothing.
    const Case cases[] = {
        {"https://download.halvoria.com/ue/manifest.txt",
         "https://download.halvoria.com/ue/manifest.txt"},
        {"https://h/a?token=secret#part", "https://h/a"},
        {"https://h/a#frag?x", "https://h/a"},
        {"https://h/?", "https://h/"},
        {"?only", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayUrl(c.url), c.display) << c.url;
    }
}

// The largest value fits and the next one up fails. Signs, spaces, a hex prefix and empty text are
// refused, while leading zeros are read as decimal.
TEST(TextTest, ParseDecimalU64TakesOnlyDigitsThatFit) {
    const struct {
        const char* text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseDecimalU64(c.text), c.value) << c.text;
    }
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Checks the manifest reader, writer and path rules against texts built by hand. Header and Line
 * assemble a text piece by piece and leave every line feed to the test, so each case controls
 * where line breaks fall and breaks just one rule. Parsed results are compared whole through
 * ManifestEntry's defaulted equality. The seed files under testdata/manifest tie the fuzzer's
 * corpus to the same verdicts.
 */
#include "formats/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Testing/source_path.h"
#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

// Two valid digests: 64 lowercase hex digits each, and different from each other so that a swapped
// field shows up in comparisons.
const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string Header() { return std::string(kManifestHeader); }

// One entry as digest, size and path joined by tabs, with no line feed, so a case can leave out,
// double or replace the line ending.
std::string Line(std::string_view digest, std::string_view size, std::string_view path) {
    return std::string(digest) + "\t" + std::string(size) + "\t" + std::string(path);
}

// The size "007" must come out as 7: leading zeros are allowed, unlike a sign or a blank.
TEST(ManifestTest, ParsesEntriesInOrderWithOrWithoutFinalLineFeed) {
    const std::string body = Line(kDigestA, "12", "a.txt") + "\n" + Line(kDigestB, "007", "data/b.bin");
    for (const std::string& text : {Header() + body, Header() + body + "\n"}) {
        const auto entries = ParseManifest(text);
        ASSERT_TRUE(entries.has_value()) << text;
        ASSERT_EQ(entries->size(), 2u);
        EXPECT_EQ((*entries)[0], (ManifestEntry{"a.txt", 12, kDigestA}));
        EXPECT_EQ((*entries)[1], (ManifestEntry{"data/b.bin", 7, kDigestB}));
    }
}

// Only the exact header with its single LF is accepted. A byte-order mark, CRLF, another version
// number or a blank line after it each reject the whole text.
TEST(ManifestTest, HeaderAlone) {
    EXPECT_EQ(ParseManifest("tav-manifest 1\n"), std::vector<ManifestEntry>{});
    EXPECT_FALSE(ParseManifest("tav-manifest 1"));
    EXPECT_FALSE(ParseManifest("tav-manifest 1\r\n"));
    EXPECT_FALSE(ParseManifest("tav-manifest 1\n\n"));
    EXPECT_FALSE(ParseManifest("\xEF\xBB\xBFtav-manifest 1\n"));
    EXPECT_FALSE(ParseManifest("tav-manifest 2\n"));
    EXPECT_FALSE(ParseManifest(""));
}

TEST(ManifestTest, RejectsBrokenLines) {
    const std::string good = Line(kDigestA, "5", "a");
    struct Case {
        const char* name;
        std::string body;
    };
    // In "out of byte order", 'A' (0x41) sorts before 'a' (0x61), so "A/c" after "a/b" breaks the
    // ascending rule. In "case-folded duplicate", "Readme.txt" sorts before "readme.txt" by bytes,
    // so only the folding rule catches it.
    const Case cases[] = {
        {"two final line feeds", good + "\n\n"},
        {"blank line between entries", good + "\n\n" + Line(kDigestA, "5", "b")},
        {"no tab", kDigestA + " 5 a"},
        {"one tab", kDigestA + "\t5"},
        {"first tab is last byte", kDigestA + "\t"},
        {"empty path", Line(kDigestA, "5", "")},
        {"uppercase digit", Line(std::string(63, 'a') + "A", "5", "a")},
        {"63 digits", Line(std::string(63, 'a'), "5", "a")},
        {"65 digits", Line(std::string(65, 'a'), "5", "a")},
        {"non-hex digit", Line(std::string(63, 'a') + "g", "5", "a")},
        {"plus sign", Line(kDigestA, "+5", "a")},
        {"leading blank", Line(kDigestA, " 5", "a")},
        {"negative", Line(kDigestA, "-1", "a")},
        {"empty size", Line(kDigestA, "", "a")},
        {"size above 64 bits", Line(kDigestA, "18446744073709551616", "a")},
        {"huge size", Line(kDigestA, "99999999999999999999999", "a")},
        {"tab inside path", Line(kDigestA, "5", "a\tb")},
        {"carriage return before line feed", good + "\r\n" + Line(kDigestA, "5", "b")},
        {"out of byte order", Line(kDigestA, "5", "a/b") + "\n" + Line(kDigestA, "5", "A/c")},
        {"case-folded duplicate", Line(kDigestA, "5", "Readme.txt") + "\n" + Line(kDigestA, "5", "readme.txt")},
        {"equal paths", good + "\n" + good},
        {"unsafe path", Line(kDigestA, "5", "../evil")},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(ParseManifest(Header() + c.body)) << c.name;
    }
}

// The parser accepts the full 64-bit range, UINT64_MAX included. The kLargestFileSize cap belongs
// to HasPossibleSizes, not to parsing.
TEST(ManifestTest, SizeLimits) {
    const auto largest = ParseManifest(Header() + Line(kDigestA, "18446744073709551615", "a"));
    ASSERT_TRUE(largest);
    EXPECT_EQ((*largest)[0].size, UINT64_MAX);
    const auto zero = ParseManifest(Header() + Line(kDigestA, "0", "a"));
    ASSERT_TRUE(zero);
    EXPECT_EQ((*zero)[0].size, 0u);
}

TEST(ManifestTest, ByteOrderIsUnsignedAndPrefixFirst) {
    // "a" < "a/b" < "a0" (0x2F < 0x30) and ASCII < bytes above 0x7F.
    const std::string text = Header() + Line(kDigestA, "1", "a") + "\n" + Line(kDigestA, "1", "a0") + "\n" +
                             Line(kDigestA, "1", "z") + "\n" + Line(kDigestA, "1", "\xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(ParseManifest(text));
    // The first byte of "é" is 0xC3, which is above 'z' (0x7A) when bytes compare unsigned.
    // Listing it before "z" is therefore out of order; a signed comparison would let it through.
    EXPECT_FALSE(ParseManifest(Header() + Line(kDigestA, "1", "\xC3\xA9") + "\n" + Line(kDigestA, "1", "z")));
}

TEST(ManifestTest, PathRule) {
    // Literals such as "a\x01" "b" are split because a hex escape takes every hex digit that
    // follows it, so "\x01b" would be a single byte.
    const char* rejected[] = {"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "..", "a/b.", "a/b ", "a\\b", "c:x",
                              "a?b", "a*b", "a<b", "a>b", "a|b", "a\"b", "data/con.txt", "data/COM1.bin", "lpt3",
                              "a\tb", "a\x01" "b", "a\x1F", "Con .log", "x/AUX", "nul.tar.gz", "conin$", "CONOUT$.x",
                              "com\xC2\xB9", "LPT\xC2\xB3.txt"};
    for (const char* path : rejected) {
        EXPECT_FALSE(IsSafeRelativePath(path)) << path;
    }
    // These accepted names show the edges: COM0, LPT10, "con2" and "comx" name no device, 0x7F
    // passes the control-byte test, and dots fail only as whole "." or ".." components or at a
    // component's end.
    const char* accepted[] = {".hidden", "data/com0", "data/console", "data/lpt10", "bin/x86/game.dll",
                              "donn\xC3\xA9" "es/\xE6\x97\xA5\xE6\x9C\xAC.txt", "a\x7F" "b", "com\xC2\xB4", "a..b",
                              "comx", "con2", "...a"};
    for (const char* path : accepted) {
        EXPECT_TRUE(IsSafeRelativePath(path)) << path;
    }
}

TEST(ManifestTest, WriteThenParseGivesTheSameList) {
    // By bytes, "A/b" < "a" < "b/c d.txt", so the list meets the reader's rules and the round trip
    // can compare it whole. A space inside a path is kept as it is.
    const std::vector<ManifestEntry> entries{
        {"A/b", 0, kDigestA}, {"a", 18446744073709551615u, kDigestB}, {"b/c d.txt", 7, kDigestA}};
    const std::string text = WriteManifest(entries);
    EXPECT_EQ(text, Header() + Line(kDigestA, "0", "A/b") + "\n" + Line(kDigestB, "18446744073709551615", "a") +
                        "\n" + Line(kDigestA, "7", "b/c d.txt") + "\n");
    EXPECT_EQ(ParseManifest(text), entries);
    // An empty list writes the header alone, which the reader accepts as an empty manifest.
    EXPECT_EQ(WriteManifest({}), Header());
}

TEST(ManifestTest, FindEntryAndTotalSize) {
    const std::vector<ManifestEntry> entries{{"a", 1, kDigestA}, {"b/c", 20, kDigestB}, {"d", 300, kDigestA}};
    for (const ManifestEntry& entry : entries) {
        const ManifestEntry* found = FindEntry(entries, entry.path);
        ASSERT_NE(found, nullptr) << entry.path;
        EXPECT_EQ(*found, entry);
    }
    // Lookup compares exact bytes. "B/c" differs only in case, "b" is a prefix of "b/c" and "a/"
    // extends "a", and none of them is found.
    for (const char* missing : {"", "B/c", "b", "c", "e", "a/"}) {
        EXPECT_EQ(FindEntry(entries, missing), nullptr) << missing;
    }
    EXPECT_EQ(FindEntry({}, "a"), nullptr);
    // 1 + 20 + 300 = 321.
    EXPECT_EQ(TotalSize(entries), 321u);
    EXPECT_EQ(TotalSize({}), 0u);
}

// The fuzzer's seeds are named after their defect; those named "valid..." must parse.
TEST(ManifestTest, SeedFixtures) {
    const auto folder = Testing::SourceFolder(__FILE__) / "testdata/manifest";
    int seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        const std::string name = file.path().filename().string();
        EXPECT_EQ(ParseManifest(Testing::ReadFile(file.path())).has_value(), name.starts_with("valid")) << name;
        ++seen;
    }
    // The count catches an empty folder, where the loop would pass without checking anything.
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Tests ParseReleaseFile: it must accept a valid file in CRLF form, with keys in any order and
 * empty lines at the end, and refuse each malformed variant. A final test checks that
 * FormatReleaseFile writes exactly the expected text and that the parser reads it back.
 */
#include "selfupdate/release_file.h"

#include <gtest/gtest.h>

#include <string>

namespace Tav::Launcher {
namespace {

// Sixty-four lower-case hex digits, a valid hash for every case that needs one.
const std::string kSha(64, 'a');

// Prepends the header and its LF to the given key lines.
std::string Release(const std::string& lines) { return "tav-launcher-release 1\n" + lines; }

// A name both platforms take (Windows releases end in ".exe").
const std::string kValidLines = "version=1.0.0.2\nfile=LauncherApp-1.0.0.2.exe\nsize=1234\nsha256=" + kSha + "\n";

TEST(ParseReleaseFile, ReadsTheFourKeysInAnyOrderWithCrlfAndTrailingEmptyLines) {
    const auto release = ParseReleaseFile(Release(kValidLines));
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, (BuildVersion{1, 0, 0, 2}));
    EXPECT_EQ(release->file, "LauncherApp-1.0.0.2.exe");
    EXPECT_EQ(release->size, 1234u);
    EXPECT_EQ(release->sha256, kSha);

    // The keys are reversed, with CRLF line ends, two empty lines at the end (one of them CRLF),
    // the largest 64-bit size and an upper-case ".EXE" name that both platforms accept.
    const auto reordered = ParseReleaseFile("tav-launcher-release 1\r\nsha256=" + kSha +
                                            "\r\nsize=18446744073709551615\r\nfile=Launcher.EXE\r\nversion=2.0.0.1\r\n\r\n\n");
    ASSERT_TRUE(reordered);
    // 18446744073709551615 is 2^64 - 1, the largest size a uint64_t holds; one more appears below
    // as "size too large".
    EXPECT_EQ(reordered->size, 18446744073709551615u);
    EXPECT_EQ(reordered->file, "Launcher.EXE");
    // No final line break at all is fine too.
    EXPECT_TRUE(ParseReleaseFile(Release(kValidLines.substr(0, kValidLines.size() - 1))));
}

// Each text carries its named defect. "four characters" is refused even on Windows, because ".exe"
// alone fails the rule of more than four characters.
TEST(ParseReleaseFile, RefusesEveryMalformedFile) {
    const std::string sha = "sha256=" + kSha;
    const struct {
        const char* defect;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"wrong first line", "tav-launcher-release 2\n" + kValidLines},
        {"first line with a space", "tav-launcher-release 1 \n" + kValidLines},
        {"blank line between keys", Release("version=1.0.0.2\n\nfile=LauncherApp\nsize=1\n" + sha)},
        {"spaces around =", Release("version = 1.0.0.2\nfile=LauncherApp\nsize=1\n" + sha)},
        {"line without =", Release("version=1.0.0.2\nfile=LauncherApp\nsize=1\n" + sha + "\njunk")},
        {"fifth key", Release(kValidLines + "extra=1\n")},
        {"missing key", Release("version=1.0.0.2\nfile=LauncherApp\n" + sha)},
        {"repeated key", Release("version=1.0.0.2\nversion=1.0.0.2\nfile=LauncherApp\nsize=1\n" + sha)},
        {"bad version", Release("version=1.0.0\nfile=LauncherApp\nsize=1\n" + sha)},
        {"version with trailing space", Release("version=1.0.0.2 \nfile=LauncherApp\nsize=1\n" + sha)},
        {"size 0", Release("version=1.0.0.2\nfile=LauncherApp\nsize=0\n" + sha)},
        {"signed size", Release("version=1.0.0.2\nfile=LauncherApp\nsize=+5\n" + sha)},
        {"size too large", Release("version=1.0.0.2\nfile=LauncherApp\nsize=18446744073709551616\n" + sha)},
        {"upper-case hex", Release("version=1.0.0.2\nfile=LauncherApp\nsize=1\nsha256=" + std::string(63, 'a') + "A")},
        {"short hash", Release("version=1.0.0.2\nfile=LauncherApp\nsize=1\nsha256=" + std::string(63, 'a'))},
        {"folder part", Release("version=1.0.0.2\nfile=bin/LauncherApp\nsize=1\n" + sha)},
        {"dot-dot", Release("version=1.0.0.2\nfile=..\nsize=1\n" + sha)},
        {"four characters", Release("version=1.0.0.2\nfile=.exe\nsize=1\n" + sha)},
        {"empty file name", Release("version=1.0.0.2\nfile=\nsize=1\n" + sha)},
    };
    // The defect is streamed into the failure message so that a failing row names itself.
    for (const auto& c : cases) {
        EXPECT_FALSE(ParseReleaseFile(c.text)) << c.defect;
    }
}

// The exact text pins the key order and the final LF. Parsing it back must then return the same
// version and file name.
TEST(ParseReleaseFile, ReadsWhatFormatReleaseFileWrites) {
    const ReleaseInfo release{{19, 10, 0, 2}, "LauncherApp-19.10.0.2.exe", 77, kSha};
    const std::string text = FormatReleaseFile(release);
    EXPECT_EQ(text, "tav-launcher-release 1\nversion=19.10.0.2\nfile=LauncherApp-19.10.0.2.exe\nsize=77\nsha256=" + kSha + "\n");
    const auto parsed = ParseReleaseFile(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, release.version);
    EXPECT_EQ(parsed->file, release.file);
}

}  // namespace
}  // namespace Tav::Launcher

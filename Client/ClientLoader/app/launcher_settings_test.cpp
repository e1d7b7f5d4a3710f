/*
 * Checks that saved settings read back, the reading of many file shapes, that saving never writes
 * through the temporary name, and the page limit message together with WithDownloadLimit and
 * EffectiveDownloadLimit.
 */
#include "app/launcher_settings.h"

#include <gtest/gtest.h>

#include "Testing/temp_dir.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

TEST(LauncherSettingsTest, ALimitSavedIsReadBackAndNoFileIsTheDefaults) {
    const TempDir dir;
    const auto file = dir / "data" / "settings.txt";
    // The data folder does not exist yet, which counts as no file: defaults and no problem. The
    // first save creates the folder.
    const LauncherSettingsRead none = ReadLauncherSettings(file);
    EXPECT_EQ(none.settings.downloadLimit, 0U);
    EXPECT_EQ(none.problem, "");

    ASSERT_EQ(WriteLauncherSettings(file, {5000000}), "");
    EXPECT_EQ(ReadFile(file), "tav-launcher-settings 1\ndownload-limit 5000000\n");
    EXPECT_EQ(ReadLauncherSettings(file).settings.downloadLimit, 5000000U);
    ASSERT_EQ(WriteLauncherSettings(file, {0}), "");
    EXPECT_EQ(ReadLauncherSettings(file).settings.downloadLimit, 0U);
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "settings.txt.part"));
}

TEST(LauncherSettingsTest, FilesOfEveryShape) {
    struct Case {
        const char* content;
        uint64_t limit;
        bool problem;
    };
    // Each case gives the file content, the limit expected and whether a problem sentence is
    // expected. A problem always comes with the defaults, a limit of 0.
    const Case cases[] = {
        {"tav-launcher-settings 1\ndownload-limit 2500000\n", 2500000, false},
        {"tav-launcher-settings 1\ndownload-limit 2500000", 2500000, false},
        // A newer launcher's setting is skipped; a limit below the lowest is raised to it.
        {"tav-launcher-settings 1\ncolour blue\ndownload-limit 5\n", kLowestDownloadLimit, false},
        {"tav-launcher-settings 1\n", 0, false},
        {"", 0, true},
        {"tav-launcher-settings 2\ndownload-limit 2500000\n", 0, true},
        {"tav-launcher-settings 1\ndownload-limit -1\n", 0, true},
        {"tav-launcher-settings 1\ndownload-limit 99999999999999999999\n", 0, true},
        {"tav-launcher-settings 1\ndownload-limit 5 MB\n", 0, true},
        {"tav-launcher-settings 1\r\ndownload-limit 5000000\r\n", 0, true},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The same file is overwritten for each case.
        WriteFile(dir / "settings.txt", c.content);
        const LauncherSettingsRead read = ReadLauncherSettings(dir / "settings.txt");
        EXPECT_EQ(read.settings.downloadLimit, c.limit);
        EXPECT_EQ(!read.problem.empty(), c.problem) << read.problem;
    }
    // A folder where the file should be is not a settings file either.
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(ReadLauncherSettings(dir / "folder").problem,
              "The launcher's settings in " + PathForMessage(dir / "folder") + " cannot be read; it uses its defaults.");
}

TEST(LauncherSettingsTest, SavingNeverWritesThroughWhatLiesAtTheTemporaryName) {
    const TempDir dir;
    WriteFile(dir / "elsewhere.txt", "keep");
    // Wine's file system has no symbolic links; the save is still checked.
    std::error_code noLinks;
    // The error is kept and ignored, because creating the link fails under Wine. Where the link is
    // made, the save must remove it rather than write into elsewhere.txt.
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "settings.txt.part", noLinks);
    ASSERT_EQ(WriteLauncherSettings(dir / "settings.txt", {3000000}), "");
    EXPECT_EQ(ReadFile(dir / "elsewhere.txt"), "keep");
    EXPECT_EQ(ReadLauncherSettings(dir / "settings.txt").settings.downloadLimit, 3000000U);

    // A folder in the file's place: the save fails with a sentence and loses nothing.
    std::filesystem::remove(dir / "settings.txt");
    // Writing a file inside makes settings.txt a folder, so the rename over it fails.
    WriteFile(dir / "settings.txt" / "inside", "x");
    EXPECT_EQ(WriteLauncherSettings(dir / "settings.txt", {3000000}),
              "The launcher could not save its settings in " + PathForMessage(dir / "settings.txt") +
                  "; they last until it closes.");
    // The failed save left the folder and its contents as they were.
    EXPECT_EQ(ReadFile(dir / "settings.txt" / "inside"), "x");
}

TEST(LauncherSettingsTest, TheLimitMessage) {
    struct Case {
        const char* text;
        std::optional<uint64_t> limit;
    };
    // Accepted: either member order, whitespace around tokens, and up to 15 digits. Refused:
    // leading zeros, signs, fractions, quoted numbers, repeated or extra members, another type,
    // escapes, trailing text and a missing brace.
    const Case cases[] = {
        {R"({"type":"setOptions","downloadLimit":5000000})", 5000000},
        {R"( { "downloadLimit" : 0 , "type" : "setOptions" } )", 0},
        {R"({"type":"setOptions","downloadLimit":999999999999999})", 999999999999999},
        {R"({"type":"setOptions","downloadLimit":1000000000000000})", std::nullopt},
        {R"({"type":"setOptions","downloadLimit":05})", std::nullopt},
        {R"({"type":"setOptions","downloadLimit":-5})", std::nullopt},
        {R"({"type":"setOptions","downloadLimit":5.5})", std::nullopt},
        {R"({"type":"setOptions","downloadLimit":"5"})", std::nullopt},
        {R"({"type":"setOptions","downloadLimit":5,"downloadLimit":6})", std::nullopt},
        {R"({"type":"setOptions","windowMode":true})", std::nullopt},
        {R"({"type":"setOptions","downloadLimit":5,"windowMode":true})", std::nullopt},
        {R"({"type":"options","downloadLimit":5})", std::nullopt},
        {R"({"type":"set\u004fptions","downloadLimit":5})", std::nullopt},
        {R"({"type":"setOptions","downloadLimit":5}x)", std::nullopt},
        {R"({"type":"setOptions","downloadLimit":5)", std::nullopt},
        {"options", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseDownloadLimitMessage(c.text), c.limit);
    }
    // The limit is added as the last member, after the existing ones.
    EXPECT_EQ(WithDownloadLimit(R"({"type":"options","language":1})", 5000000),
              R"({"type":"options","language":1,"downloadLimit":5000000})");
    EXPECT_EQ(EffectiveDownloadLimit(0), 0U);
    EXPECT_EQ(EffectiveDownloadLimit(1), kLowestDownloadLimit);
    EXPECT_EQ(EffectiveDownloadLimit(5000000), 5000000U);
}

}  // namespace
}  // namespace Tav::Launcher

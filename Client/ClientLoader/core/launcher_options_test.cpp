/*
 * Checks the start-up option pipeline, first piece by piece and then end to end. ReadSiteFile runs
 * on real files in temporary folders, SiteDefaultsFor on each kind of site, AddSiteDefaults with a
 * lookup that must not be called or one that records its calls, and ParseRouterAddress and
 * ParseLauncherOptions on literal argument lists. Most tests loop over a table of cases and stream
 * the case name into the failure message, so one bad case does not hide the others. The pipeline
 * tests chain the three steps as the entry point does, with TestEnvironmentName as the real URL
 * lookup.
 */
#include "core/launcher_options.h"

#include <gtest/gtest.h>

#include "Testing/temp_dir.h"
#include "core/test_environment.h"

namespace Tav::Launcher {
namespace {

using Testing::TempDir;
using Testing::WriteFile;
using Args = std::vector<std::string>;

// Written out instead of taken from SiteDefaultsFor, so a change to how test hosts are built fails
// here instead of agreeing with itself. The login host is a bare name: it serves as both the
// router and the login value.
const std::string kQa2Download = "http://download.qa2.test.halvoria-games.com/ue/";
const std::string kQa2Login = "login.qa2.test.halvoria-games.com";

TEST(LauncherOptionsTest, UsageTextIsTheFixedText) {
    EXPECT_EQ(kUsageText,
              "Usage: LauncherApp --install <dir> --publish <dir or url> --router <host[:port]> "
              "--login-url <url> [--game <exe>] [--arg <argument>]... [--play] "
              "[--launcher-releases <dir or url>]\n"
              "With a site.txt beside the launcher, only --install is needed.");
    // Pins the character count given beside kUsageText in the header, so that comment and text
    // change together.
    EXPECT_EQ(kUsageText.size(), 242u);
}

TEST(ReadSiteFileTest, ReadsTheFirstTrimmedWordOfRealFiles) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> expected;
    };
    // The first line ends at either LF or CR. The signature is dropped only when all of it stands
    // at the very start; anywhere else its bytes fail the letter, digit or "-" check. The NUL row
    // passes an explicit length of 4, because a plain literal would stop at the NUL and leave
    // "qa", which is valid.
    const Case cases[] = {
        {"plain word", "qa2", "qa2"},
        {"line feed ends the line", "qa2\nignored", "qa2"},
        {"carriage return ends the line", "qa2\rignored", "qa2"},
        {"signature, spaces, CR LF", "\xEF\xBB\xBF  pro01 \r\nmore text", "pro01"},
        {"tabs trimmed", "\t local-1\t\n", "local-1"},
        {"mixed case and digits", "QA-Test7", "QA-Test7"},
        {"empty file is the live service", "", ""},
        {"blank first line is the live service", "  \t\r\nqa2", ""},
        {"signature alone is the live service", "\xEF\xBB\xBF", ""},
        {"inner space", "qa 2", std::nullopt},
        {"underscore", "qa_2", std::nullopt},
        {"dot", "qa2.example", std::nullopt},
        {"path separator", "../qa2", std::nullopt},
        {"non-ASCII letter", "q\xC3\xA4", std::nullopt},
        {"NUL byte", std::string("qa\0" "2", 4), std::nullopt},
        {"two signature bytes only", "\xEF\xBB", std::nullopt},
        {"signature not at the start", "qa2\xEF\xBB\xBF", std::nullopt},
        {"UTF-16 signature", "\xFF\xFEq\0a\0", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so one case's file cannot be read by the next.
        TempDir dir;
        WriteFile(dir / "site.txt", c.content);
        EXPECT_EQ(ReadSiteFile(dir.path()), c.expected) << c.name;
    }
}

TEST(ReadSiteFileTest, AnythingButAReadableRegularFileNamesNoSite) {
    TempDir dir;
    // An empty folder and a missing folder both give nothing, not an error.
    EXPECT_EQ(ReadSiteFile(dir.path()), std::nullopt);
    EXPECT_EQ(ReadSiteFile(dir / "no such folder"), std::nullopt);
    std::filesystem::create_directory(dir / "site.txt");  // opens, but cannot be read
    EXPECT_EQ(ReadSiteFile(dir.path()), std::nullopt);

    TempDir longDir;
    // The first line "qa2" is valid, yet 100000 more bytes after it make the whole file give
    // nothing. The file as a whole is held to a limit, not only its first line.
    WriteFile(longDir / "site.txt", "qa2\n" + std::string(100000, '#'));
    EXPECT_EQ(ReadSiteFile(longDir.path()), std::nullopt);
}

TEST(SiteDefaultsTest, EachKindOfSiteGetsItsHostsAndScheme) {
    // Each row is a whole SiteDefaults record compared with its defaulted operator==. "" and
    // "pro01" share the same values. launcherReleases is always publishLocation plus "launcher/".
    const SiteDefaults cases[] = {
        {"", "https://download.halvoria.com/ue/", "https://download.halvoria.com/ue/launcher/",
         "login.halvoria.com", "login.halvoria.com"},
        {"pro01", "https://download.halvoria.com/ue/", "https://download.halvoria.com/ue/launcher/",
         "login.halvoria.com", "login.halvoria.com"},
        {"localhost", "http://localhost/ue/", "http://localhost/ue/launcher/", "localhost",
         "localhost"},
        {"qa2", kQa2Download, kQa2Download + "launcher/", kQa2Login, kQa2Login},
    };
    for (const auto& expected : cases) {
        EXPECT_EQ(SiteDefaultsFor(expected.site), expected) << expected.site;
    }
}

TEST(SiteDefaultsTest, TestEnvironmentHostsLeadBackToTheirSite) {
    // The publish URL of a test environment must name that environment again, or a launcher
    // started with only --publish would pick other defaults than the site file would.
    for (const char* site : {"qa2", "load-test", "x"}) {
        // A round trip: the site's own publish URL must lead TestEnvironmentName back to the site.
        // "x" covers a one-letter name.
        EXPECT_EQ(TestEnvironmentName(SiteDefaultsFor(site).publishLocation), site);
        EXPECT_EQ(TestEnvironmentName("http://" + SiteDefaultsFor(site).loginUrl + "/"), site);
    }
}

// A siteFromUrl that must not be asked.
std::optional<std::string> NoUrlLookup(std::string_view url) {
    // This records a failure instead of aborting, so the case still finishes and its result is
    // compared as well.
    ADD_FAILURE() << "site looked up for " << url;
    return std::nullopt;
}

TEST(AddSiteDefaultsTest, ChoosesTheSiteAndPutsMissingDefaultsFirst) {
    // The expected values come from SiteDefaultsFor, so these cases check only which options are
    // added, and where.
    const SiteDefaults live = SiteDefaultsFor("");
    const SiteDefaults qa2 = SiteDefaultsFor("qa2");
    struct Case {
        const char* name;
        Args given;
        std::optional<std::string> fileSite;
        SiteArguments expected;
    };
    // Defaults are always prepended in the order publish, launcher-releases, router, login-url,
    // and only for options not given. With no site file and no --publish the live site "" is
    // chosen without a lookup. Scanning in pairs, "--router" as the value of --install and a
    // trailing "--login-url" with no value do not count as given, so their defaults are still
    // added.
    const Case cases[] = {
        {"nothing given: live defaults",
         {},
         std::nullopt,
         {{"--publish", live.publishLocation, "--launcher-releases", live.launcherReleases,
           "--router", live.router, "--login-url", live.loginUrl},
          ""}},
        {"the file's site wins over --publish",
         {"--publish", "http://download.qa7.test.halvoria-games.com/ue/"},
         "qa2",
         {{"--launcher-releases", qa2.launcherReleases, "--router", qa2.router, "--login-url",
           qa2.loginUrl, "--publish", "http://download.qa7.test.halvoria-games.com/ue/"},
          "qa2"}},
        {"--router-file suppresses the router default",
         {"--router-file", "r.txt", "--install", "g"},
         "qa2",
         {{"--publish", qa2.publishLocation, "--launcher-releases", qa2.launcherReleases,
           "--login-url", qa2.loginUrl, "--router-file", "r.txt", "--install", "g"},
          "qa2"}},
        {"every option given: nothing added",
         {"--router", "r", "--publish", "p", "--login-url", "l", "--launcher-releases", "x"},
         "",
         {{"--router", "r", "--publish", "p", "--login-url", "l", "--launcher-releases", "x"}, ""}},
        {"--play stands alone in the scan",
         {"--play", "--router", "r"},
         "",
         {{"--publish", live.publishLocation, "--launcher-releases", live.launcherReleases,
           "--login-url", live.loginUrl, "--play", "--router", "r"},
          ""}},
        {"an option name as a value is not noted",
         {"--install", "--router"},
         "",
         {{"--publish", live.publishLocation, "--launcher-releases", live.launcherReleases,
           "--router", live.router, "--login-url", live.loginUrl, "--install", "--router"},
          ""}},
        {"a bare name at the end is not noted",
         {"--install", "g", "--login-url"},
         "",
         {{"--publish", live.publishLocation, "--launcher-releases", live.launcherReleases,
           "--router", live.router, "--login-url", live.loginUrl, "--install", "g",
           "--login-url"},
          ""}},
        {"unknown options pass through",
         {"--colour", "blue"},
         "localhost",
         {{"--publish", "http://localhost/ue/", "--launcher-releases",
           "http://localhost/ue/launcher/", "--router", "localhost", "--login-url", "localhost",
           "--colour", "blue"},
          "localhost"}},
    };
    for (const auto& c : cases) {
        // NoUrlLookup shows that whenever the file names a site, even over a given --publish, the
        // URL is never looked up.
        EXPECT_EQ(AddSiteDefaults(c.given, c.fileSite, NoUrlLookup), c.expected) << c.name;
    }
}

TEST(AddSiteDefaultsTest, WithoutASiteFileTheLastPublishUrlNamesTheSite) {
    std::vector<std::string> asked;
    // This records every URL it is asked about and then answers as the real lookup would.
    const SiteFromUrl recordingLookup = [&](std::string_view url) {
        asked.emplace_back(url);
        return TestEnvironmentName(url);
    };
    const std::string qa7 = "http://download.qa7.test.halvoria-games.com/ue/";

    const SiteArguments fromUrl =
        AddSiteDefaults({"--publish", "ignored", "--publish", qa7}, std::nullopt, recordingLookup);
    // Only the last --publish value is looked up, and only once; the earlier "ignored" is never
    // asked about.
    EXPECT_EQ(asked, (Args{qa7}));
    EXPECT_EQ(fromUrl.site, "qa7");
    const SiteDefaults defaults = SiteDefaultsFor("qa7");
    // --publish is not added, because it is given.
    EXPECT_EQ(fromUrl.arguments,
              (Args{"--launcher-releases", defaults.launcherReleases, "--router", defaults.router,
                    "--login-url", defaults.loginUrl, "--publish", "ignored", "--publish", qa7}));

    // A publish location outside the test zone names no site: nothing is added.
    const Args folder = {"--publish", "/srv/halvoria", "--install", "g"};
    // Here, unlike the case with nothing given, the site is nullopt rather than the live site "".
    // A given --publish that names no test environment leaves the arguments exactly as given.
    EXPECT_EQ(AddSiteDefaults(folder, std::nullopt, recordingLookup),
              (SiteArguments{folder, std::nullopt}));
}

TEST(ParseRouterAddressTest, AcceptsHostAndPortWithinRange) {
    struct Case {
        const char* text;
        std::optional<RouterAddress> expected;
    };
    // The port defaults to 30584 and may have leading zeros ("00080" gives 80). The rows over
    // 65535 check range, including one that would wrap in 32 bits and one too long for 64 bits.
    // Signs, spaces, a second colon, brackets, "_" and non-ASCII bytes are all rejected.
    const Case cases[] = {
        {"login.halvoria.com", RouterAddress{"login.halvoria.com", 30584}},
        {"10.0.0.7:4000", RouterAddress{"10.0.0.7", 4000}},
        {"r-1:65535", RouterAddress{"r-1", 65535}},
        {"r:1", RouterAddress{"r", 1}},
        {"r:00080", RouterAddress{"r", 80}},
        {"r:", std::nullopt},
        {"r:0", std::nullopt},
        {"r:65536", std::nullopt},
        {"r:4294967297", std::nullopt},  // wraps to 1 in 32 bits
        {"r:99999999999999999999", std::nullopt},
        {":4000", std::nullopt},
        {"", std::nullopt},
        {"my_router", std::nullopt},
        {"r:40 00", std::nullopt},
        {"r:+80", std::nullopt},
        {"r:80:81", std::nullopt},
        {"[::1]:80", std::nullopt},
        {"r\xC3\xA4", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseRouterAddress(c.text), c.expected) << c.text;
    }
}

TEST(ParseLauncherOptionsTest, StoresEveryOption) {
    // Each option appears at least once. --login-url and --publish are repeated, so their later
    // values l2 and p2 win. The two --arg values are kept in order, and "two words" stays a single
    // argument.
    const auto options = ParseLauncherOptions(
        {"--install", "/games/Halvoria", "--publish", "p1", "--router", "r:4000", "--login-url",
         "l1", "--game", "bin/Game.exe", "--arg", "-one", "--launcher-releases", "rel",
         "--confirm-start", "ev", "--arg", "two words", "--login-url", "l2", "--publish", "p2",
         "--play"});
    ASSERT_TRUE(options);
    LauncherOptions expected;
    expected.installFolder = "/games/Halvoria";
    expected.publishLocation = "p2";
    expected.router = RouterAddress{"r", 4000};
    expected.gameExecutable = "bin/Game.exe";
    expected.loginUrl = "l2";
    expected.gameArguments = {"-one", "two words"};
    expected.launcherReleases = "rel";
    expected.confirmStartEvent = "ev";
    expected.play = true;
    // Comparing the whole record also checks the fields not set above: routerFile stays empty,
    // because only --router was given.
    EXPECT_EQ(*options, expected);
}

TEST(ParseLauncherOptionsTest, MinimalListsKeepTheDefaults) {
    const auto withRouter =
        ParseLauncherOptions({"--install", "g", "--publish", "p", "--router", "r", "--login-url",
                              "l"});
    ASSERT_TRUE(withRouter);
    EXPECT_EQ(withRouter->gameExecutable, "Halvoria.exe");
    // A router given without a port gets the default 30584.
    EXPECT_EQ(withRouter->router, (RouterAddress{"r", 30584}));
    EXPECT_FALSE(withRouter->play);
    EXPECT_TRUE(withRouter->routerFile.empty());

    const auto withFile = ParseLauncherOptions(
        {"--install", "g", "--publish", "p", "--router-file", "router.txt", "--login-url", "l"});
    ASSERT_TRUE(withFile);
    // --router-file alone leaves router unset, which is the other valid way to name the router.
    EXPECT_EQ(withFile->router, std::nullopt);
    EXPECT_EQ(withFile->routerFile, "router.txt");
}

TEST(ParseLauncherOptionsTest, PlayIsTheSwitchOnlyWhereANameIsExpected) {
    const Args rest = {"--publish", "p", "--router", "r", "--login-url", "l"};
    Args asValue = {"--install", "--play"};
    asValue.insert(asValue.end(), rest.begin(), rest.end());
    const auto value = ParseLauncherOptions(asValue);
    ASSERT_TRUE(value);
    // After --install, "--play" is read as the install folder, not as the switch.
    EXPECT_FALSE(value->play);
    EXPECT_EQ(value->installFolder, "--play");

    Args asSwitch = {"--play", "--install", "g"};
    asSwitch.insert(asSwitch.end(), rest.begin(), rest.end());
    const auto flag = ParseLauncherOptions(asSwitch);
    ASSERT_TRUE(flag);
    EXPECT_TRUE(flag->play);
    EXPECT_EQ(flag->installFolder, "g");
}

TEST(ParseLauncherOptionsTest, RejectsEveryInvalidList) {
    const Args valid = {"--install", "g", "--publish", "p", "--router", "r", "--login-url", "l"};
    // Each case appends to a list that is otherwise valid. Since a later occurrence replaces an
    // earlier one, appending {"--install", ""} is enough to empty the install folder.
    const auto with = [&](Args extra) {
        Args all = valid;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    struct Case {
        const char* name;
        Args arguments;
    };
    // "bad router value replaced later" shows that each --router value is checked when it is read.
    // An invalid one rejects the list even though a later valid one would replace it.
    const Case cases[] = {
        {"empty list", {}},
        {"no --install", {"--publish", "p", "--router", "r", "--login-url", "l"}},
        {"empty --install", with({"--install", ""})},
        {"no --publish", {"--install", "g", "--router", "r", "--login-url", "l"}},
        {"empty --publish", with({"--publish", ""})},
        {"no router at all", {"--install", "g", "--publish", "p", "--login-url", "l"}},
        {"empty --router-file counts as none",
         {"--install", "g", "--publish", "p", "--router-file", "", "--login-url", "l"}},
        {"both --router and --router-file", with({"--router-file", "router.txt"})},
        {"no --login-url", {"--install", "g", "--publish", "p", "--router", "r"}},
        {"empty --login-url", with({"--login-url", ""})},
        {"bad router value", with({"--router", "r:0"})},
        {"bad router value replaced later", {"--router", "r:", "--install", "g", "--publish", "p",
                                             "--router", "r", "--login-url", "l"}},
        {"trailing bare name", with({"--game"})},
        {"unknown option with a value", with({"--colour", "blue"})},
        {"names are case-sensitive", with({"--Arg", "x"})},
        {"single dash", with({"-install", "g"})},
        {"install folder not UTF-8", with({"--install", "g\xFF"})},
        {"router file not UTF-8",
         {"--install", "g", "--publish", "p", "--router-file", "\xC0\xAF", "--login-url", "l"}},
        {"game not UTF-8", with({"--game", "\xED\xA0\x80.exe"})},
    };
    // The base list must pass first, or every rejection below would prove nothing.
    ASSERT_TRUE(ParseLauncherOptions(valid));
    for (const auto& c : cases) {
        EXPECT_EQ(ParseLauncherOptions(c.arguments), std::nullopt) << c.name;
    }
}

// The whole pipeline as the entry point runs it, on a real site.txt.
TEST(LauncherOptionsPipelineTest, SiteFileAndInstallAloneGiveATestEnvironment) {
    TempDir dir;
    // CR LF line end; only --install is given, and the site supplies every other required option.
    WriteFile(dir / "site.txt", "qa2\r\n");
    const SiteArguments completed =
        AddSiteDefaults({"--install", "/games/h"}, ReadSiteFile(dir.path()), TestEnvironmentName);
    EXPECT_EQ(completed.site, "qa2");
    const auto options = ParseLauncherOptions(completed.arguments);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->installFolder, "/games/h");
    EXPECT_EQ(options->publishLocation, kQa2Download);
    EXPECT_EQ(options->launcherReleases, kQa2Download + "launcher/");
    // The router default is the bare login host, so the default port 30584 applies.
    EXPECT_EQ(options->router, (RouterAddress{kQa2Login, 30584}));
    EXPECT_EQ(options->loginUrl, kQa2Login);
}

TEST(LauncherOptionsPipelineTest, IgnoredSiteFileFallsBackToThePublishUrl) {
    TempDir dir;
    // The inner space makes ReadSiteFile give nothing, so the site falls back to the --publish
    // URL.
    WriteFile(dir / "site.txt", "qa 2\n");
    const std::string qa7 = "http://download.qa7.test.halvoria-games.com/ue/";
    const SiteArguments completed = AddSiteDefaults({"--install", "g", "--publish", qa7},
                                                    ReadSiteFile(dir.path()), TestEnvironmentName);
    EXPECT_EQ(completed.site, "qa7");
    const auto options = ParseLauncherOptions(completed.arguments);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->publishLocation, qa7);
    EXPECT_EQ(options->loginUrl, SiteDefaultsFor("qa7").loginUrl);
}

TEST(LauncherOptionsPipelineTest, GivenOptionsWinAndSiteDefaultsNeverBreakAValidList) {
    struct Case {
        const char* name;
        Args given;
        bool valid;
    };
    // AddSiteDefaults passes unknown options and a given router pair through unchanged.
    // ParseLauncherOptions then rejects them, so the defaults neither mask nor cause an invalid
    // list. A given --router-file suppresses the router default, which keeps that list valid.
    const Case cases[] = {
        {"nothing given: --install still missing", {}, false},
        {"router file with a site", {"--install", "g", "--router-file", "r.txt"}, true},
        {"both router options given", {"--install", "g", "--router-file", "r.txt", "--router", "r"},
         false},
        {"unknown option passed through", {"--install", "g", "--colour", "blue"}, false},
        {"given router overrides the default", {"--install", "g", "--router", "other:1"}, true},
    };
    for (const auto& c : cases) {
        // The site "qa2" is passed directly as the file's site, so TestEnvironmentName is never
        // asked.
        const SiteArguments completed = AddSiteDefaults(c.given, "qa2", TestEnvironmentName);
        const auto options = ParseLauncherOptions(completed.arguments);
        EXPECT_EQ(options.has_value(), c.valid) << c.name;
    }
    const auto overridden = ParseLauncherOptions(
        AddSiteDefaults({"--install", "g", "--router", "other:1"}, "qa2", TestEnvironmentName)
            .arguments);
    ASSERT_TRUE(overridden);
    // The given --router follows the default --router in the completed list, and the later
    // occurrence wins.
    EXPECT_EQ(overridden->router, (RouterAddress{"other", 1}));
}

}  // namespace
}  // namespace Tav::Launcher

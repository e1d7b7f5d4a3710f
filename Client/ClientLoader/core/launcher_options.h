// Start-up options: what the launcher is to do, from its command line and an optional one-line
// "site.txt" beside the executable.
//
// The work is a pure pipeline: ReadSiteFile finds the site name, AddSiteDefaults puts the options
// that the site implies in front of the given arguments, ParseLauncherOptions turns the result
// into one LauncherOptions record or nothing (then the entry point shows kUsageText and ends with
// 1). Only ReadSiteFile touches the file system; nothing here touches the network.
//
// The site name is a word of ASCII letters, digits and "-", possibly empty. The empty word and
// "pro01" mean the live service, "localhost" the local machine, any other word a test environment
// whose hosts lie in the test zone (core/test_environment.h).
//
// Threads: every function is pure apart from ReadSiteFile's read, and safe on any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/launcher_types.h"

namespace Tav::Launcher {

// Build configuration: the live service's hosts. Test environments use hosts under kTestZone
// (core/test_environment.h) instead.
inline constexpr std::string_view kLiveDownloadHost = "download.halvoria.com";
inline constexpr std::string_view kLiveLoginHost = "login.halvoria.com";

// Shown, exactly, when the options are incomplete or invalid (242 characters).
inline constexpr std::string_view kUsageText =
    "Usage: LauncherApp --install <dir> --publish <dir or url> --router <host[:port]> "
    "--login-url <url> [--game <exe>] [--arg <argument>]... [--play] "
    "[--launcher-releases <dir or url>]\n"
    "With a site.txt beside the launcher, only --install is needed.";

// One parsed start-up configuration. In a valid record exactly one of `router` and a non-empty
// `routerFile` is set, and `installFolder`, `publishLocation` and `loginUrl` are not empty.
struct LauncherOptions {
    std::filesystem::path installFolder;          // --install
    std::string publishLocation;                  // --publish: a folder or an http(s) URL
    std::optional<RouterAddress> router;          // --router
    std::filesystem::path routerFile;             // --router-file; empty when not given
    std::filesystem::path gameExecutable = "Halvoria.exe";  // --game, relative to installFolder
    std::string loginUrl;                         // --login-url, handed to the game
    std::vector<std::string> gameArguments;       // every --arg, in order
    std::string launcherReleases;                 // --launcher-releases; empty: no self-update
    std::string confirmStartEvent;                // --confirm-start; empty when not given
    bool play = false;                            // --play: unattended mode

    friend bool operator==(const LauncherOptions&, const LauncherOptions&) = default;
};

// What a site implies for the options that the command line leaves out. `router` is a bare host
// name: the router's default port applies.
struct SiteDefaults {
    std::string site;
    std::string publishLocation;
    std::string launcherReleases;
    std::string router;
    std::string loginUrl;

    friend bool operator==(const SiteDefaults&, const SiteDefaults&) = default;
};

// The argument list to parse and the site name it was completed for (nothing when no site could
// be chosen; the arguments are then the given ones, unchanged).
struct SiteArguments {
    std::vector<std::string> arguments;
    std::optional<std::string> site;

    friend bool operator==(const SiteArguments&, const SiteArguments&) = default;
};

// A URL in, the test environment it points into out (TestEnvironmentName in the launcher).
using SiteFromUrl = std::function<std::optional<std::string>(std::string_view url)>;

// The site named by the first line of "site.txt" in `folder`: a leading UTF-8 signature is
// dropped, spaces and tabs around the line are trimmed, an empty line names the live service ("").
// A missing or unreadable file, or a line with any byte other than an ASCII letter, digit or "-",
// gives nothing.
[[nodiscard]] std::optional<std::string> ReadSiteFile(const std::filesystem::path& folder);

// The publish, launcher-release, router and login values of `site`: https and the live hosts for
// "" and "pro01"; http and "localhost" for "localhost"; otherwise http and
// "<download|login>.<site>." + the test zone.
[[nodiscard]] SiteDefaults SiteDefaultsFor(std::string_view site);

// Chooses the site (the file's site; else the site of the last "--publish" value by
// `siteFromUrl`; else the live service) and puts its defaults for "--publish",
// "--launcher-releases", "--router" (unless "--router" or "--router-file" is given) and
// "--login-url" in front of `given`, which follow unchanged so that they win. The arguments are
// read as name/value pairs, "--play" standing alone, exactly as ParseLauncherOptions reads them.
[[nodiscard]] SiteArguments AddSiteDefaults(const std::vector<std::string>& given,
                                            const std::optional<std::string>& siteFromFile,
                                            const SiteFromUrl& siteFromUrl);

// "host" or "host:port": the host of ASCII letters, digits, "-" and "."; the port 1 to 65535,
// 30584 when absent. Anything else gives nothing.
[[nodiscard]] std::optional<RouterAddress> ParseRouterAddress(std::string_view text);

// The options of an argument list (UTF-8, program name excluded), or nothing when an option is
// unknown, lacks its value, has an invalid value, or a required option is missing. A later
// occurrence of an option replaces an earlier one; "--arg" values accumulate.
[[nodiscard]] std::optional<LauncherOptions> ParseLauncherOptions(
    const std::vector<std::string>& arguments);

}  // namespace Tav::Launcher

#include "core/launcher_options.h"

#include <cstdint>

#include "core/regular_file.h"
#include "core/test_environment.h"
#include "core/text.h"

namespace Tav::Launcher {

static_assert(kUsageText.size() == 242);

namespace {

constexpr std::string_view kUtf8Signature = "\xEF\xBB\xBF";
// A site file is one word; anything this long is not one, and is not read into memory.
constexpr uint64_t kMaxSiteFileSize = 65536;

bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsLiveSite(std::string_view site) { return site.empty() || site == "pro01"; }

std::string SiteHost(std::string_view prefix, std::string_view liveHost, std::string_view site) {
    if (IsLiveSite(site)) {
        return std::string(liveHost);
    }
    if (site == "localhost") {
        return "localhost";
    }
    std::string host(prefix);
    host += '.';
    host += site;
    host += '.';
    host += kTestZone;
    return host;
}

// Walks `arguments` as the parser reads them: "--play" stands alone, every other argument is a
// name followed by one value. Calls `visit(name, value)` for each pair and `visit("--play", {})`
// for the switch; returns false when the last name has no value. Shared by the defaults scan and
// the parser so that the two can never pair arguments differently.
template <typename Visit>
bool WalkPairs(const std::vector<std::string>& arguments, Visit&& visit) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--play") {
            visit(arguments[i], nullptr);
            continue;
        }
        if (i + 1 == arguments.size()) {
            return false;
        }
        visit(arguments[i], &arguments[i + 1]);
        ++i;
    }
    return true;
}

// A path value. Text that is not UTF-8 cannot name a path the launcher can report or pass on, so
// it makes the list invalid rather than escaping as an exception from the conversion.
bool StorePath(const std::string& value, std::filesystem::path& out) {
    if (!IsValidUtf8(value)) {
        return false;
    }
    out = PathFromUtf8(value);
    return true;
}

}  // namespace

std::optional<std::string> ReadSiteFile(const std::filesystem::path& folder) {
    // 1. The whole file; one that cannot be opened or read names no site. Only a regular file
    //    counts, checked on the opened file: a folder opens but reads as empty (which would mean
    //    the live service), a pipe could block the start for ever, a device never ends.
    RegularFileText file = ReadRegularFile(folder / "site.txt", kMaxSiteFileSize);
    if (!file.text) {
        return std::nullopt;
    }
    const std::string& content = *file.text;
    std::string_view text(content);
    // 2. Editors on Windows like to save with a UTF-8 signature.
    if (text.size() > 2 && text.starts_with(kUtf8Signature)) {
        text.remove_prefix(kUtf8Signature.size());
    }
    // 3. The first line only.
    text = text.substr(0, text.find_first_of("\r\n"));
    // 4. Spaces and tabs around it do not count.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return std::string();
    }
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    // 5. A site name is one word; anything else is not a site file at all.
    for (const char c : text) {
        if (!IsAsciiLetterOrDigit(c) && c != '-') {
            return std::nullopt;
        }
    }
    return std::string(text);
}

SiteDefaults SiteDefaultsFor(std::string_view site) {
    SiteDefaults defaults;
    defaults.site = std::string(site);
    const std::string scheme = IsLiveSite(site) ? "https://" : "http://";
    defaults.publishLocation = scheme + SiteHost("download", kLiveDownloadHost, site) + "/ue/";
    defaults.launcherReleases = defaults.publishLocation + "launcher/";
    defaults.router = SiteHost("login", kLiveLoginHost, site);
    defaults.loginUrl = defaults.router;
    return defaults;
}

SiteArguments AddSiteDefaults(const std::vector<std::string>& given,
                              const std::optional<std::string>& siteFromFile,
                              const SiteFromUrl& siteFromUrl) {
    bool hasPublish = false;
    bool hasReleases = false;
    bool hasRouter = false;
    bool hasRouterFile = false;
    bool hasLoginUrl = false;
    const std::string* lastPublish = nullptr;
    // A bare name at the end carries no value and is not noted; the parser rejects the list.
    (void)WalkPairs(given, [&](const std::string& name, const std::string* value) {
        if (name == "--publish") {
            hasPublish = true;
            lastPublish = value;
        }
        hasReleases = hasReleases || name == "--launcher-releases";
        hasRouter = hasRouter || name == "--router";
        hasRouterFile = hasRouterFile || name == "--router-file";
        hasLoginUrl = hasLoginUrl || name == "--login-url";
    });

    std::optional<std::string> site;
    if (siteFromFile) {
        site = siteFromFile;
    } else if (lastPublish != nullptr) {
        site = siteFromUrl ? siteFromUrl(*lastPublish) : std::nullopt;
    } else {
        site = std::string();
    }
    if (!site) {
        return {given, std::nullopt};
    }

    const SiteDefaults defaults = SiteDefaultsFor(*site);
    std::vector<std::string> arguments;
    arguments.reserve(given.size() + 8);
    const auto add = [&](bool present, const char* name, const std::string& value) {
        if (!present) {
            arguments.emplace_back(name);
            arguments.push_back(value);
        }
    };
    add(hasPublish, "--publish", defaults.publishLocation);
    add(hasReleases, "--launcher-releases", defaults.launcherReleases);
    add(hasRouter || hasRouterFile, "--router", defaults.router);
    add(hasLoginUrl, "--login-url", defaults.loginUrl);
    arguments.insert(arguments.end(), given.begin(), given.end());
    return {std::move(arguments), std::move(site)};
}

std::optional<RouterAddress> ParseRouterAddress(std::string_view text) {
    const size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty()) {
        return std::nullopt;
    }
    for (const char c : host) {
        if (!IsAsciiLetterOrDigit(c) && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    RouterAddress address;
    address.host = std::string(host);
    if (colon == std::string_view::npos) {
        return address;
    }
    const std::string_view port = text.substr(colon + 1);
    if (port.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Stop before the value could wrap: leading zeros keep it small, any more digits of a
        // larger number keep it above the limit.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    if (value == 0) {
        return std::nullopt;
    }
    address.port = static_cast<uint16_t>(value);
    return address;
}

std::optional<LauncherOptions> ParseLauncherOptions(const std::vector<std::string>& arguments) {
    LauncherOptions options;
    bool valid = true;
    const bool complete = WalkPairs(arguments, [&](const std::string& name,
                                                   const std::string* value) {
        if (!valid) {
            return;
        }
        if (value == nullptr) {
            options.play = true;
        } else if (name == "--install") {
            valid = StorePath(*value, options.installFolder);
        } else if (name == "--publish") {
            options.publishLocation = *value;
        } else if (name == "--router") {
            options.router = ParseRouterAddress(*value);
            valid = options.router.has_value();
        } else if (name == "--router-file") {
            valid = StorePath(*value, options.routerFile);
        } else if (name == "--login-url") {
            options.loginUrl = *value;
        } else if (name == "--game") {
            valid = StorePath(*value, options.gameExecutable);
        } else if (name == "--arg") {
            options.gameArguments.push_back(*value);
        } else if (name == "--launcher-releases") {
            options.launcherReleases = *value;
        } else if (name == "--confirm-start") {
            options.confirmStartEvent = *value;
        } else {
            valid = false;
        }
    });
    if (!complete || !valid) {
        return std::nullopt;
    }
    if (options.installFolder.empty() || options.publishLocation.empty() ||
        options.router.has_value() == !options.routerFile.empty() || options.loginUrl.empty()) {
        return std::nullopt;
    }
    return options;
}

}  // namespace Tav::Launcher

// The maker's test zone and the URL function that finds a test environment's name in a URL.
//
// Every test environment has its hosts under one domain, the test zone: a site named qa2 downloads
// from "download.qa2." + kTestZone. The zone is a configuration value of the build; the HTTP
// client's URL policy (plain http allowed to a test environment) and the start-up options' site
// defaults both take it from here, so that they can never disagree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Tav::Launcher {

// The test zone's domain name, without a leading dot.
inline constexpr std::string_view kTestZone = "test.halvoria-games.com";

// The host-name suffix that marks a host of a test environment: "." + kTestZone, 24 bytes.
inline constexpr std::string_view kTestEnvironmentSuffix = ".test.halvoria-games.com";

static_assert(kTestEnvironmentSuffix.size() == 24);
static_assert(kTestEnvironmentSuffix.substr(1) == kTestZone);

// The scheme and host of a URL, both with ASCII letters lower-cased.
struct UrlOrigin {
    std::string scheme;
    std::string host;
};

// Purely textual: the scheme is what precedes the first "://" (not empty); the authority follows
// it up to the first "/", "?" or "#" and may hold only ASCII letters, digits, "-", ".", ":", "["
// and "]". Anything else ("@" for user info, "%" escapes, "_", a backslash, bytes above 127)
// could make another parser see a different host than this one, so such a URL is not understood
// at all. The host is the bracketed part ("[::1]") or what precedes the first ":"; it must not be
// empty. Pure and thread-safe.
[[nodiscard]] std::optional<UrlOrigin> ParseUrlOrigin(std::string_view url);

// True when `host` (lower case, as a URL parser gives it) lies in the test zone: at least 25 bytes
// and ending with kTestEnvironmentSuffix, so the zone itself is not a test environment's host.
[[nodiscard]] bool IsTestEnvironmentHost(std::string_view host);

// The name of the test environment that `url` points into, or nothing. The URL must be http or
// https with a host in the test zone; the name is the label right before the zone
// ("http://download.qa2.test.halvoria-games.com/ue/" gives "qa2") and must consist of a-z, 0-9
// and "-". Purely textual; pure and thread-safe.
[[nodiscard]] std::optional<std::string> TestEnvironmentName(std::string_view url);

}  // namespace Tav::Launcher

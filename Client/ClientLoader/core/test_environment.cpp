/*
 * Picks the lowercased scheme and host out of a URL. For an http or https host ending in
 * kTestEnvironmentSuffix, the name is the last dot-separated label before that suffix.
 * ParseUrlOrigin feeds TestEnvironmentName, and both refuse characters they do not allow.
 */
#include "core/test_environment.h"

namespace Tav::Launcher {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

std::optional<UrlOrigin> ParseUrlOrigin(std::string_view url) {
    const size_t separator = url.find("://");
    // separator == 0 refuses a URL with no scheme, such as "://host".
    if (url.size() < 3 || separator == std::string_view::npos || separator == 0) {
        return std::nullopt;
    }
    std::string_view authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty()) {
        return std::nullopt;
    }
    // Only host and port characters pass, so an authority holding user info with '@' is refused.
    for (const char c : authority) {
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '-' && c != '.' && c != ':' && c != '[' &&
            c != ']') {
            return std::nullopt;
        }
    }
    std::string_view host;
    // A bracketed IPv6 host keeps its brackets, so "[::1]:80" gives "[::1]"; otherwise the port
    // after the first ':' is cut.
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) {
        return std::nullopt;
    }
    return UrlOrigin{AsciiLower(url.substr(0, separator)), AsciiLower(host)};
}

bool IsTestEnvironmentHost(std::string_view host) {
    // Strictly longer, so the suffix alone, with no name before it, is not a test host.
    return host.size() > kTestEnvironmentSuffix.size() && host.ends_with(kTestEnvironmentSuffix);
}

std::optional<std::string> TestEnvironmentName(std::string_view url) {
    const std::optional<UrlOrigin> origin = ParseUrlOrigin(url);
    if (!origin || (origin->scheme != "http" && origin->scheme != "https") ||
        !IsTestEnvironmentHost(origin->host)) {
        return std::nullopt;
    }
    std::string_view name(origin->host);
    name.remove_suffix(kTestEnvironmentSuffix.size());
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) {
        name.remove_prefix(dot + 1);
    }
    // Empty when the text just before the suffix ends in a dot.
    if (name.empty()) {
        return std::nullopt;
    }
    for (const char c : name) {
        if (!(c >= 'a' && c <= 'z') && !IsAsciiDigit(c) && c != '-') {
            return std::nullopt;
        }
    }
    return std::string(name);
}

}  // namespace Tav::Launcher

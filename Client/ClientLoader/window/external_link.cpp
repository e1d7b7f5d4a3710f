#include "window/external_link.h"

#include <algorithm>
#include <string>

namespace Tav::Launcher {

bool IsAllowedExternalLink(std::string_view uri) {
    std::string_view rest;
    if (uri.starts_with("https://")) {
        rest = uri.substr(8);
    } else if (uri.starts_with("http://")) {
        rest = uri.substr(7);
    } else {
        return false;
    }
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.find_first_of("@:\\") != std::string_view::npos) return false;
    std::string lower(host);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::ranges::any_of(kAllowedLinkDomains, [&](std::string_view domain) {
        if (lower == domain) return true;
        return lower.size() > domain.size() && lower.ends_with(domain) &&
               lower[lower.size() - domain.size() - 1] == '.';
    });
}

}  // namespace Tav::Launcher

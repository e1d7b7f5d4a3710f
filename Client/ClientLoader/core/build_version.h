// BuildVersion: the four-part build number ("19.10.0.2") that the router requires, the build
// record stores and launcher releases carry.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tav::Launcher {

struct BuildVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    uint32_t build = 0;

    friend bool operator==(const BuildVersion&, const BuildVersion&) = default;
};

// Strict parse: exactly four parts of one or more ASCII digits (leading zeros allowed) separated
// by single dots, each fitting in 32 bits, and nothing else. Anything else gives nothing.
[[nodiscard]] std::optional<BuildVersion> ParseBuildVersion(std::string_view text);

// The four numbers in decimal without leading zeros, joined by dots.
[[nodiscard]] std::string ToString(const BuildVersion& version);

}  // namespace Tav::Launcher

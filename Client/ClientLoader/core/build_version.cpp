#include "core/build_version.h"

namespace Tav::Launcher {

std::optional<BuildVersion> ParseBuildVersion(std::string_view text) {
    uint32_t parts[4] = {};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return std::nullopt;
            }
            ++pos;
        }
        const size_t start = pos;
        uint64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
            // The check runs after every digit, so the 64-bit value stays at or below 42949672959
            // and cannot wrap; "4294967296" fails on its last digit.
            if (value > UINT32_MAX) {
                return std::nullopt;
            }
            ++pos;
        }
        if (pos == start) {
            return std::nullopt;
        }
        parts[i] = static_cast<uint32_t>(value);
    }
    // Text left after the fourth part, such as a trailing space or dot, rejects the whole string.
    if (pos != text.size()) {
        return std::nullopt;
    }
    return BuildVersion{parts[0], parts[1], parts[2], parts[3]};
}

std::string ToString(const BuildVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch) + "." + std::to_string(version.build);
}

}  // namespace Tav::Launcher

// The launcher release file "launcher.txt" that a launcher releases location publishes: which
// launcher is current there, and the size and SHA-256 of its executable.
//
//   tav-launcher-release 1
//   version=1.0.0.2
//   file=LauncherApp-1.0.0.2
//   size=123456
//   sha256=<64 lower-case hex digits>
//
// Lines end in LF (a CR before it is dropped); empty lines at the end are ignored. Exactly the four
// keys, each once, in any order; nothing is trimmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/build_version.h"

namespace Tav::Launcher {

struct ReleaseInfo {
    BuildVersion version;
    // The executable's file name inside the releases location (UTF-8, no folder part).
    std::string file;
    uint64_t size = 0;
    // 64 lower-case hex digits.
    std::string sha256;
};

// The name of the release file inside a releases location.
inline constexpr std::string_view kReleaseFileName = "launcher.txt";
// Its first line.
inline constexpr std::string_view kReleaseFileHeader = "tav-launcher-release 1";

// The release described by `text`, or nothing for any invalid file.
[[nodiscard]] std::optional<ReleaseInfo> ParseReleaseFile(std::string_view text);

// The release file for `release`, with LF line ends and a final line break.
[[nodiscard]] std::string FormatReleaseFile(const ReleaseInfo& release);

// True when `name` may be a release's executable name on this platform: a safe relative path
// without any "/", longer than four characters, and on Windows ending in ".exe" in any case.
[[nodiscard]] bool IsReleaseFileName(std::string_view name);

}  // namespace Tav::Launcher

// The launcher's own settings, kept in its data folder beside its log (the game's options live in
// the game's store and the game reads them; these are the launcher's alone): the download limit.
//
// The file is text, one setting a line after a header line, LF line ends:
//
//   tav-launcher-settings 1
//   download-limit 5000000
//
// "download-limit" is in bytes per second, 0 or absent for none. A line of a setting this launcher
// does not know is skipped, so that a newer launcher's file still reads.
//
// The page changes the limit with {"type":"setOptions","downloadLimit":N} (bytes per second) and
// learns it from the options message, which carries a "downloadLimit" member beside the game's.
//
// Threads: plain functions; the composition calls them on the UI thread (the file is a few bytes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Tav::Launcher {

// The lowest limit: below it a throttled connection would wait longer for its share than the
// HTTP time-outs allow. A smaller limit is raised to it.
inline constexpr uint64_t kLowestDownloadLimit = 100000;

struct LauncherSettings {
    // Bytes per second over all downloads together; 0 is no limit.
    uint64_t downloadLimit = 0;
};

// The launcher data folder of `site`, then "settings.txt".
[[nodiscard]] std::filesystem::path LauncherSettingsFile(std::string_view site);

struct LauncherSettingsRead {
    LauncherSettings settings;
    // Empty when the file was read, or is not there (the defaults); otherwise why the defaults
    // are used, for the log.
    std::string problem;
};
[[nodiscard]] LauncherSettingsRead ReadLauncherSettings(const std::filesystem::path& file);

// Replaces the file with `settings` (a new file renamed over the old one, so that a crash leaves
// the old or the new file, never half of one). Empty on success, else a sentence for the log.
[[nodiscard]] std::string WriteLauncherSettings(const std::filesystem::path& file, const LauncherSettings& settings);

// A limit as the launcher applies it: 0 stays 0, anything else is at least kLowestDownloadLimit.
[[nodiscard]] uint64_t EffectiveDownloadLimit(uint64_t bytesPerSecond);

// The limit a page message sets: {"type":"setOptions","downloadLimit":N} with N an unsigned
// integer of at most 15 digits, the two members in either order, JSON whitespace allowed. Any
// other text gives nothing.
[[nodiscard]] std::optional<uint64_t> ParseDownloadLimitMessage(std::string_view text);

// The options message `options` (a JSON object) with "downloadLimit":`limit` added as its last
// member.
[[nodiscard]] std::string WithDownloadLimit(std::string options, uint64_t limit);

}  // namespace Tav::Launcher

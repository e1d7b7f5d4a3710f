// The version stamp of a launcher executable. On Linux it is an ELF section ".tav_version" of
// exactly 32 bytes: the version's text form ("1.0.0.2", at most 31 characters) followed by NUL
// bytes only. The build writes it into LauncherApp; tav-stamp rewrites it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/build_version.h"

namespace Tav::Launcher {

inline constexpr std::string_view kVersionSectionName = ".tav_version";
inline constexpr std::size_t kVersionSectionSize = 32;

// The version stamped into the executable at `path`, read from its section headers whether or not
// the section is loaded. Nothing for a missing or unreadable file, a file that is not ELF, no such
// section or two of them, a section of another size, no NUL, anything but NULs after the first NUL, or a text that
// does not parse. Never throws. Any thread.
[[nodiscard]] std::optional<BuildVersion> ReadFileVersion(const std::filesystem::path& path);

// Rewrites the stamp of the executable at `path` with `version`'s text form (the same 32 bytes
// `objcopy --update-section` would put there), replacing the file in one rename. Raises
// std::runtime_error when the text does not fit in 31 characters, the file has no 32-byte
// ".tav_version" section (or more than one), or the file cannot be read or written. A signature block after the
// ELF content is kept, and no longer matches: sign after stamping.
void StampFileVersion(const std::filesystem::path& path, const BuildVersion& version);

}  // namespace Tav::Launcher

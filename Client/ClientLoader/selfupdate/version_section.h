// The Linux version stamp of a launcher executable: an ELF section ".tav_version" of exactly 32
// bytes, the version's text form ("1.0.0.2", at most 31 characters) followed by NUL bytes only.
// The build writes it into LauncherApp; tav-stamp rewrites it; ReadFileVersion (file_version.h)
// reads it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/build_version.h"

namespace Tav::Launcher {

inline constexpr std::string_view kVersionSectionName = ".tav_version";
inline constexpr std::size_t kVersionSectionSize = 32;

// Rewrites the stamp of the executable at `path` with `version`'s text form (the same 32 bytes
// `objcopy --update-section` would put there), replacing the file in one rename. Raises
// std::runtime_error when the text does not fit in 31 characters, the file has no 32-byte
// ".tav_version" section (or more than one), or the file cannot be read or written. A signature block after the
// ELF content is kept, and no longer matches: sign after stamping.
void StampFileVersion(const std::filesystem::path& path, const BuildVersion& version);

}  // namespace Tav::Launcher

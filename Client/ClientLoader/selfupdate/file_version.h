// The version stamp of a launcher executable. On Windows it is the version resource; on Linux an
// ELF section (version_section.h). The build writes it into LauncherApp.
#pragma once

#include <filesystem>
#include <optional>

#include "core/build_version.h"

namespace Tav::Launcher {

class HeldFile;

// The version stamped into the executable at `path`. Nothing for a missing or unreadable file or
// one without a readable stamp. Never throws. Any thread.
//
// Windows: the version resource's fixed file version (four 16-bit parts), or its FileVersion
// string of the first translation when that string's parts, each cut to 16 bits, equal the fixed
// ones (so a build number above 65535 survives). Linux: the ".tav_version" section, read from the
// section headers whether or not the section is loaded; nothing for a file that is not ELF, no
// such section or two of them, a section of another size, no NUL, anything but NULs after the
// first NUL, or a text that does not parse.
[[nodiscard]] std::optional<BuildVersion> ReadFileVersion(const std::filesystem::path& path);

// The same for a release held open, read through the handle (on Windows from the bytes, by the
// reader of pe_version.h, which reads the version resource as the system does).
[[nodiscard]] std::optional<BuildVersion> ReadHeldFileVersion(const HeldFile& file);

}  // namespace Tav::Launcher

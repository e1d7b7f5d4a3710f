// The version resource of a Windows executable, read from its bytes: what ReadFileVersion gives
// on Windows, for a Linux tool that publishes a Windows launcher.
#pragma once

#include <optional>
#include <string_view>

#include "core/build_version.h"

namespace Tav::Launcher {

// The version of the PE file `bytes`, as Windows' ReadFileVersion (file_version.h) reads it: the
// version resource (type RT_VERSION, name 1, its first language), whose VS_VERSIONINFO block gives
// the fixed file version (four 16-bit parts) and, for its first translation, the FileVersion
// string. The string wins when its parts, each cut to 16 bits, equal the fixed ones, so a build
// number above 65535 survives. Nothing for a file that is not PE, has no such resource, or whose
// resource or fixed file information is cut off or malformed; a missing or unreadable string
// leaves the fixed version. Never throws; any thread.
[[nodiscard]] std::optional<BuildVersion> ReadPeVersion(std::string_view bytes);

}  // namespace Tav::Launcher

// The number of names (hard links) a file has. The standard library's hard_link_count cannot be
// used on Windows: MinGW's C runtime reports every file with one link. The download folder's tidy
// step relies on the count to find parts that a build already uses.
//
// Threads: any; keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace Tav::Launcher {

// The link count of the file at `path` (links at the path are followed); 0 and `error` set when it
// cannot be read.
[[nodiscard]] uintmax_t HardLinkCount(const std::filesystem::path& path, std::error_code& error);

}  // namespace Tav::Launcher

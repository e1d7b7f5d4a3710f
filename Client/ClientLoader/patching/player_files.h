// The walk over a build folder that tells the player's own files apart: every regular file with
// its path relative to the folder, as a path and as the UTF-8 text with '/' separators that
// manifests use.
//
// Threads: any; keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

struct PlayerFile {
    // Relative to the walked folder, as the file system spells it (moves and links use this, so a
    // name that is not UTF-8 still reaches its file).
    std::filesystem::path relative;
    // The same in UTF-8 with '/' separators, for manifest look-ups.
    std::string utf8;
    // A symbolic link (to a file, a folder or nothing): it travels as a link, never as a copy of
    // what it points to.
    bool link = false;
};

// Every regular file and every symbolic link under `folder` (links are listed, never followed), in
// the walk's order (each folder's entries right after it). Raises FileSystemError for
// "recursive_directory_iterator::recursive_directory_iterator" (the folder itself) and
// "recursive_directory_iterator::operator++" (a folder beneath it).
[[nodiscard]] std::vector<PlayerFile> ListRegularFiles(const std::filesystem::path& folder);

// True for paths inside the launcher's own ".launcher" subfolder.
[[nodiscard]] bool IsLauncherPath(std::string_view utf8);

}  // namespace Tav::Launcher

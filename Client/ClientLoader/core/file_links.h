// Links in the game folder and the folders beside it: a player's symbolic link (on Windows also a
// junction, made with "mklink /J" to keep saves on another drive) is treated as the link itself.
// Walks list it and never enter it; removal removes the link and never what it points to; a carry
// into a new build copies the link, not its content.
//
// MinGW's std::filesystem sees no links on Windows (its symlink_status is a stat that follows
// them), so the platform file tells links apart itself: by the symbolic-link type on Linux, by
// FILE_ATTRIBUTE_REPARSE_POINT on Windows.
//
// Threads: any; keeps no state.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace Tav::Launcher {

// What a folder entry is by itself, links not followed.
enum class EntryKind {
    file,    // a regular file
    folder,  // a folder that is no link
    link,    // a symbolic link; on Windows any reparse point (a junction too), to a file or a folder
    other,   // a pipe, a socket, a device
};

struct FolderEntry {
    std::filesystem::path path;  // the listed folder as given, then the entry's name
    EntryKind kind = EntryKind::other;
};

// The entries of one folder, without "." and "..", in the order the system lists them. The walks
// of the game folder and of a build list folders with this and never with std::filesystem's
// iterators: MinGW's (its _wopendir) fail on a folder deeper than 260 characters and enter
// junctions. On Windows the folder is listed through its absolute "\\?\" form, so depth is no
// limit. A missing folder is std::errc::no_such_file_or_directory, a file in its place
// std::errc::not_a_directory; on any error the list is empty.
[[nodiscard]] std::vector<FolderEntry> ListFolder(const std::filesystem::path& folder, std::error_code& error);

// Every entry beneath `root` (not `root` itself) by ListFolder, each folder's entries right after
// it, as a recursive listing gives them; links are listed and never entered. At the first folder
// that cannot be listed `error` is set and what was found so far is returned: nothing when it is
// `root` itself, that folder among the rest otherwise.
[[nodiscard]] std::vector<FolderEntry> ListTree(const std::filesystem::path& root, std::error_code& error);

// True when the entry is a link (a symbolic link on Linux; any reparse point, a junction or a
// symbolic link, on Windows). A missing entry is no link and no error.
[[nodiscard]] bool IsLink(const std::filesystem::path& path, std::error_code& error);
[[nodiscard]] bool IsLink(const std::filesystem::directory_entry& entry, std::error_code& error);

// Removes the link at `path` itself, whether it points to a file, a folder or nothing.
void RemoveLink(const std::filesystem::path& path, std::error_code& error);

// Makes `target` a link like the link `source` (the same content: the same place, relative or
// absolute; on Windows the same kind, junction or symbolic link), creating its parent folders.
// Raises FileSystemError for "read_symlink", "create_directories" and "create_symlink".
void CopyLink(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes `path` with everything beneath it, as std::filesystem::remove_all does on Linux: a link
// anywhere (the path itself too) is removed itself, never entered. A missing path is no error.
void RemoveTree(const std::filesystem::path& path, std::error_code& error);

// The absolute `path` with every link on the way to it resolved, as far as it exists (the rest is
// appended as given): std::filesystem::weakly_canonical on Linux, GetFinalPathNameByHandleW on
// Windows (where MinGW's canonical resolves nothing).
[[nodiscard]] std::filesystem::path ResolveLinks(const std::filesystem::path& path, std::error_code& error);

}  // namespace Tav::Launcher

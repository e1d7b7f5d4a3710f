#include "patching/player_files.h"

#include <iterator>
#include <system_error>

#include "http/file_system_error.h"
#include "patching/file_links.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

std::vector<PlayerFile> ListRegularFiles(const fs::path& folder) {
    std::error_code error;
    std::vector<FolderEntry> entries = ListFolder(folder, error);
    if (error) throw FileSystemError("recursive_directory_iterator::recursive_directory_iterator", folder, error);
    // The entries still to visit, the next one last: each folder's entries come right after it,
    // in the order of a recursive listing.
    std::vector<FolderEntry> pending(std::make_move_iterator(entries.rbegin()),
                                     std::make_move_iterator(entries.rend()));
    std::vector<PlayerFile> files;
    while (!pending.empty()) {
        const FolderEntry entry = std::move(pending.back());
        pending.pop_back();
        // A link is listed as what it is and never entered, whatever it points to.
        if (entry.kind == EntryKind::folder) {
            entries = ListFolder(entry.path, error);
            if (error) throw FileSystemError("recursive_directory_iterator::operator++", folder, error);
            pending.insert(pending.end(), std::make_move_iterator(entries.rbegin()),
                           std::make_move_iterator(entries.rend()));
            continue;
        }
        const bool link = entry.kind == EntryKind::link;
        if (entry.kind != EntryKind::file && !link) continue;
        fs::path relative = entry.path.lexically_relative(folder);
        // UTF-8 on every system: on Windows generic_string() would go through the code page and
        // fail on any other name.
        const std::u8string generic = relative.generic_u8string();
        std::string utf8(generic.begin(), generic.end());
        files.push_back(PlayerFile{std::move(relative), std::move(utf8), link});
    }
    return files;
}

bool IsLauncherPath(std::string_view utf8) {
    return utf8.starts_with(".launcher/");
}

}  // namespace Tav::Launcher

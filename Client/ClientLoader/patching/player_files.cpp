#include "patching/player_files.h"

#include <system_error>

#include "core/file_links.h"
#include "core/file_system_error.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

std::vector<PlayerFile> ListRegularFiles(const fs::path& folder) {
    std::error_code error;
    const std::vector<FolderEntry> entries = ListTree(folder, error);
    if (error) {
        // Nothing listed: the folder itself could not be.
        throw FileSystemError(entries.empty() ? "recursive_directory_iterator::recursive_directory_iterator"
                                              : "recursive_directory_iterator::operator++",
                              folder, error);
    }
    std::vector<PlayerFile> files;
    for (const FolderEntry& entry : entries) {
        // A link is listed as what it is and never entered, whatever it points to.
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

#include "patching/player_files.h"

#include <system_error>

#include "http/file_system_error.h"
#include "patching/file_links.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

std::vector<PlayerFile> ListRegularFiles(const fs::path& folder) {
    std::vector<PlayerFile> files;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    if (error) throw FileSystemError("recursive_directory_iterator::recursive_directory_iterator", folder, error);
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        // A link is listed as what it is and never entered (on Windows the iterator itself would
        // walk into a junction).
        const bool link = IsLink(*it, error);
        if (link) it.disable_recursion_pending();
        const bool regular = !error && !link && it->is_regular_file(error);
        if (error) throw FileSystemError("directory_entry::status", it->path(), error);
        if (!regular && !link) continue;
        fs::path relative = it->path().lexically_relative(folder);
        // UTF-8 on every system: on Windows generic_string() would go through the code page and
        // fail on any other name.
        const std::u8string generic = relative.generic_u8string();
        std::string utf8(generic.begin(), generic.end());
        files.push_back(PlayerFile{std::move(relative), std::move(utf8), link});
    }
    if (error) throw FileSystemError("recursive_directory_iterator::operator++", folder, error);
    return files;
}

bool IsLauncherPath(std::string_view utf8) {
    return utf8.starts_with(".launcher/");
}

}  // namespace Tav::Launcher

/*
 * Removes a path and, when it is a real directory, everything under it, depth first. The first
 * failure is reported through `error` and stops the removal.
 */
#include "patching/file_links.h"

#include <vector>

namespace Tav::Launcher {
namespace fs = std::filesystem;

void RemoveTree(const fs::path& path, std::error_code& error) {
    error.clear();
    const bool link = IsLink(path, error);
    if (error) return;
    // A link is removed as a link and never descended into, so the contents of its target stay.
    if (link) {
        RemoveLink(path, error);
        return;
    }
    const fs::file_status status = fs::symlink_status(path, error);
    // A path that is already gone counts as success, with `error` cleared.
    if (error == std::errc::no_such_file_or_directory || (!error && !fs::exists(status))) {
        error.clear();
        return;
    }
    if (error) return;
    if (fs::is_directory(status)) {
        // Listed first, removed after: removing entries while the listing is open is not portable.
        std::vector<fs::path> entries;
        fs::directory_iterator it(path, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(it->path());
        if (error) return;
        // The first entry that cannot be removed stops the walk and leaves the rest and the
        // directory in place.
        for (const fs::path& entry : entries) {
            RemoveTree(entry, error);
            if (error) return;
        }
    }
    fs::remove(path, error);
}

}  // namespace Tav::Launcher

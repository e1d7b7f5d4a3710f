#include "core/file_links.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace Tav::Launcher {
namespace fs = std::filesystem;

std::vector<FolderEntry> ListTree(const fs::path& root, std::error_code& error) {
    std::vector<FolderEntry> tree;
    // The entries still to visit, the next one last.
    std::vector<FolderEntry> pending = ListFolder(root, error);
    std::reverse(pending.begin(), pending.end());
    while (!error && !pending.empty()) {
        tree.push_back(std::move(pending.back()));
        pending.pop_back();
        if (tree.back().kind != EntryKind::folder) continue;
        std::vector<FolderEntry> entries = ListFolder(tree.back().path, error);
        pending.insert(pending.end(), std::make_move_iterator(entries.rbegin()), std::make_move_iterator(entries.rend()));
    }
    return tree;
}

void RemoveTree(const fs::path& path, std::error_code& error) {
    error.clear();
    const bool link = IsLink(path, error);
    if (error) return;
    if (link) {
        RemoveLink(path, error);
        return;
    }
    const fs::file_status status = fs::symlink_status(path, error);
    if (error == std::errc::no_such_file_or_directory || (!error && !fs::exists(status))) {
        error.clear();
        return;
    }
    if (error) return;
    // Depth first, each folder removed once its entries are; a folder is listed in full before any
    // of its entries goes, as removing entries while a listing is open is not portable.
    struct Pending {
        fs::path path;
        EntryKind kind;
        bool listed = false;
    };
    std::vector<Pending> pending{{path, fs::is_directory(status) ? EntryKind::folder : EntryKind::file}};
    while (!pending.empty()) {
        if (pending.back().kind == EntryKind::folder && !pending.back().listed) {
            pending.back().listed = true;
            const std::vector<FolderEntry> entries = ListFolder(pending.back().path, error);
            if (error) return;
            for (const FolderEntry& entry : entries) pending.push_back({entry.path, entry.kind});
            continue;
        }
        const Pending& next = pending.back();
        if (next.kind == EntryKind::link) {
            RemoveLink(next.path, error);
        } else {
            fs::remove(next.path, error);
        }
        if (error) return;
        pending.pop_back();
    }
}

}  // namespace Tav::Launcher

/*
 * Implements the link helpers for POSIX systems with std::filesystem alone, because here
 * symlink_status sees symbolic links without following them. A link is whatever is_symlink
 * reports; folder listings classify each entry without following it, and removal, resolution and
 * copying map onto remove, weakly_canonical, read_symlink and create_symlink. Every helper reports
 * through its error_code except CopyLink, which throws FileSystemError at the first step that
 * fails.
 */
#include "core/file_links.h"
#include "core/file_system_error.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

bool IsLink(const fs::path& path, std::error_code& error) {
    const fs::file_status status = fs::symlink_status(path, error);
    // A missing path counts as no link and no error; any other error stays set, and the result is
    // false.
    if (error == std::errc::no_such_file_or_directory) error.clear();
    return !error && fs::is_symlink(status);
}

bool IsLink(const fs::directory_entry& entry, std::error_code& error) {
    // The listing already knows the type; no further system call.
    return entry.is_symlink(error);
}

void RemoveLink(const fs::path& path, std::error_code& error) {
    // std::filesystem::remove deletes a symbolic link itself, never its target, and removes a
    // folder only if it is empty.
    fs::remove(path, error);
}

std::vector<FolderEntry> ListFolder(const fs::path& folder, std::error_code& error) {
    std::vector<FolderEntry> entries;
    fs::directory_iterator it(folder, error);
    // increment(error) instead of ++ puts a failure mid-listing into error rather than throwing.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        // The listing's own type (d_type) where the file system gives one: lstat only otherwise.
        const fs::file_status status = it->symlink_status(error);
        if (error) break;
        EntryKind kind = EntryKind::other;
        if (fs::is_symlink(status)) {
            kind = EntryKind::link;
        } else if (fs::is_directory(status)) {
            kind = EntryKind::folder;
        } else if (fs::is_regular_file(status)) {
            kind = EntryKind::file;
        }
        entries.push_back(FolderEntry{it->path(), kind});
    }
    // A failed listing drops whatever was gathered, so callers never see a partial folder.
    if (error) entries.clear();
    return entries;
}

fs::path ResolveLinks(const fs::path& path, std::error_code& error) {
    return fs::weakly_canonical(path, error);
}

void CopyLink(const fs::path& source, const fs::path& target) {
    std::error_code error;
    const fs::path content = fs::read_symlink(source, error);
    if (error) throw FileSystemError("read_symlink", source, error);
    fs::create_directories(target.parent_path(), error);
    if (error) throw FileSystemError("create_directories", target.parent_path(), error);
    fs::create_symlink(content, target, error);
    // The link's content is written back exactly as read, so a relative link stays relative to the
    // target's own folder.
    if (error) throw FileSystemError("create_symlink", content, target, error);
}

}  // namespace Tav::Launcher

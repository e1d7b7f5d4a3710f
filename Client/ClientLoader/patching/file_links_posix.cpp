/*
 * POSIX link helpers. They detect symbolic links through symlink_status, remove them with an
 * ordinary remove, resolve them with weakly_canonical, and copy them by making a new link with the
 * same stored text.
 */
#include "http/file_system_error.h"
#include "patching/file_links.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

bool IsLink(const fs::path& path, std::error_code& error) {
    const fs::file_status status = fs::symlink_status(path, error);
    // A missing path is not an error here; it is simply not a link.
    if (error == std::errc::no_such_file_or_directory) error.clear();
    return !error && fs::is_symlink(status);
}

bool IsLink(const fs::directory_entry& entry, std::error_code& error) {
    // The listing already knows the type; no further system call.
    return entry.is_symlink(error);
}

void RemoveLink(const fs::path& path, std::error_code& error) {
    fs::remove(path, error);
}

fs::path ResolveLinks(const fs::path& path, std::error_code& error) {
    // Links in the part of the path that exists are resolved; the part that does not exist yet is
    // appended as given.
    return fs::weakly_canonical(path, error);
}

void CopyLink(const fs::path& source, const fs::path& target) {
    std::error_code error;
    // The link's stored text is copied, not the file it points to, so a relative link stays
    // relative at its new place.
    const fs::path content = fs::read_symlink(source, error);
    if (error) throw FileSystemError("read_symlink", source, error);
    // Parent folders are created first. Each failed step throws FileSystemError naming that step
    // and its path.
    fs::create_directories(target.parent_path(), error);
    if (error) throw FileSystemError("create_directories", target.parent_path(), error);
    fs::create_symlink(content, target, error);
    if (error) throw FileSystemError("create_symlink", content, target, error);
}

}  // namespace Tav::Launcher

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "patching/folder_in_use.h"
#include "patching/install_build.h"

namespace Tav::Launcher {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool IsNumber(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Where a /proc link points; empty when it cannot be read (the process ended, another user's).
std::string ReadProcLink(const std::string& link) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return {};
    target.resize(static_cast<size_t>(length));
    return target;
}

bool IsAtOrBeneath(std::string_view path, std::string_view folder) {
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

bool IsFolderInUse(const std::filesystem::path& folder) {
    // /proc shows the resolved paths, so the folder is compared resolved too.
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, error);
    const std::string wanted = (error ? folder : resolved).string();
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) return false;
    // The launcher's own descriptors (the download parts it is about to install, say) and its
    // own working folder never count.
    const std::string self = std::to_string(::getpid());
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string_view name = entry->d_name;
        if (!IsNumber(name) || name == self) continue;
        const std::string base = "/proc/" + std::string(name);
        if (IsAtOrBeneath(ReadProcLink(base + "/cwd"), wanted) || IsAtOrBeneath(ReadProcLink(base + "/exe"), wanted)) {
            return true;
        }
        const std::unique_ptr<DIR, DirCloser> fds(::opendir((base + "/fd").c_str()));
        if (!fds) continue;
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!IsNumber(fd->d_name)) continue;
            if (IsAtOrBeneath(ReadProcLink(base + "/fd/" + fd->d_name), wanted)) return true;
        }
    }
    return false;
}

std::error_code RenameUnlessInUse(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (IsFolderInUse(from)) return std::make_error_code(std::errc::permission_denied);
    return PlainRename(from, to);
}

}  // namespace Tav::Launcher

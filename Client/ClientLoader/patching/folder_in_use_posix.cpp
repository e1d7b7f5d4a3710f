#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "patching/folder_in_use.h"
#include "core/text.h"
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

// Calls `found` with the id of each process other than this one that uses `folder`, until it
// returns false.
template <typename Found>
void ScanFolderUsers(const std::filesystem::path& folder, Found&& found) {
    // /proc shows the resolved paths, so the folder is compared resolved too.
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, error);
    const std::string wanted = (error ? folder : resolved).string();
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) return;
    // The launcher's own descriptors (the download parts it is about to install, say) and its
    // own working folder never count.
    const std::string self = std::to_string(::getpid());
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string_view name = entry->d_name;
        if (!IsNumber(name) || name == self) continue;
        const std::string base = "/proc/" + std::string(name);
        bool uses = IsAtOrBeneath(ReadProcLink(base + "/cwd"), wanted) ||
                    IsAtOrBeneath(ReadProcLink(base + "/exe"), wanted);
        if (!uses) {
            const std::unique_ptr<DIR, DirCloser> fds(::opendir((base + "/fd").c_str()));
            if (!fds) continue;
            while (const dirent* fd = ::readdir(fds.get())) {
                if (IsNumber(fd->d_name) && IsAtOrBeneath(ReadProcLink(base + "/fd/" + fd->d_name), wanted)) {
                    uses = true;
                    break;
                }
            }
        }
        if (uses && !found(name)) return;
    }
}

// The file name of a process's program: its executable's, else the kernel's short name.
std::string ProgramOf(std::string_view process) {
    const std::string base = "/proc/" + std::string(process);
    std::string program = ReadProcLink(base + "/exe");
    // A program replaced on disk while it runs (as an update does) still names its old file.
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
    if (const size_t slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
    if (program.empty()) {
        std::ifstream comm(base + "/comm");
        std::getline(comm, program);
    }
    // The name comes from another process: only its valid UTF-8 reaches the player's sentence.
    return ReplaceInvalidUtf8(program.empty() ? "A program" : program);
}

}  // namespace

bool IsFolderInUse(const std::filesystem::path& folder) {
    bool inUse = false;
    ScanFolderUsers(folder, [&](std::string_view) {
        inUse = true;
        return false;
    });
    return inUse;
}

std::vector<FolderUser> FolderUsers(const std::filesystem::path& folder) {
    std::vector<FolderUser> users;
    ScanFolderUsers(folder, [&](std::string_view process) {
        users.push_back({ProgramOf(process), std::stoull(std::string(process))});
        return true;
    });
    std::sort(users.begin(), users.end(),
              [](const FolderUser& a, const FolderUser& b) { return a.process < b.process; });
    return users;
}

std::error_code RenameUnlessInUse(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (IsFolderInUse(from)) return std::make_error_code(std::errc::permission_denied);
    return PlainRename(from, to);
}

}  // namespace Tav::Launcher

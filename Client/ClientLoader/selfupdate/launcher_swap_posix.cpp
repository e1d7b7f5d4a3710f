#include "selfupdate/launcher_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "selfupdate/held_file.h"

namespace Tav::Launcher {
namespace {

std::filesystem::path WithSuffix(const std::filesystem::path& path, const std::string& suffix) {
    std::filesystem::path result = path;
    result += suffix;
    return result;
}

void FlushFolderOf(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::string ComparableFileName(const std::filesystem::path& name) {
    return name.string();
}

std::filesystem::path UniqueAsideName(const std::filesystem::path& base) {
    for (int i = 0; i < 100; ++i) {
        const std::filesystem::path candidate = i == 0 ? base : WithSuffix(base, "-" + std::to_string(i));
        (void)::unlink(candidate.c_str());  // a file or a symbolic link itself, never what it points to
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0) return candidate;  // gone, or cannot tell: take it
    }
    return base;
}

// Renames `from` to `to` unless something is there already (EEXIST then).
int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system that cannot promise it: look first.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Gives `from` the name `to`: a hard link, or where links are refused, a rename. 0 or the error;
// never replaces what is at `to`.
int SecondName(const std::filesystem::path& from, const std::filesystem::path& to, LinkFunction link) {
    if (link == nullptr) link = ::link;
    if (link(from.c_str(), to.c_str()) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    return RenameNoReplace(from, to);
}

int MoveAside(const std::filesystem::path& own, const std::filesystem::path& aside, LinkFunction link) {
    if (const int error = SecondName(own, aside, link); error != 0) return error;
    FlushFolderOf(aside);
    return 0;
}

int PutInPlace(HeldFile& staged, const std::filesystem::path& own, const std::filesystem::path& previous) {
    struct stat ownInfo {};
    if (::lstat(previous.c_str(), &ownInfo) != 0) return errno;
    const int fd = static_cast<int>(staged.native());
    if (::fchmod(fd, ownInfo.st_mode & 07777) != 0 || ::fsync(fd) != 0) return errno;
    if (const int error = staged.RenameTo(own); error != 0) return error;
    FlushFolderOf(own);
    return 0;
}

int PutBack(const std::filesystem::path& aside, const std::filesystem::path& own, std::chrono::milliseconds patience,
            LinkFunction link) {
    const auto start = std::chrono::steady_clock::now();
    int error = 0;
    for (;;) {
        struct stat asideInfo {};
        struct stat ownInfo {};
        if (::lstat(aside.c_str(), &asideInfo) != 0) {
            error = errno;
        } else {
            const bool ownExists = ::lstat(own.c_str(), &ownInfo) == 0;
            const int ownError = ownExists ? 0 : errno;
            if (!ownExists && ownError != ENOENT) {
                error = ownError;  // cannot tell what is there: try again later
            } else if (ownExists && ownInfo.st_dev == asideInfo.st_dev && ownInfo.st_ino == asideInfo.st_ino) {
                // The previous launcher never left its name: only the second name goes.
                if (::unlink(aside.c_str()) == 0) return 0;
                error = errno;
            } else if (const int nameError =
                           ownExists ? SecondName(own, UniqueAsideName(WithSuffix(own, ".rejected")), link) : 0;
                       nameError != 0) {
                error = nameError;
            } else if (::rename(aside.c_str(), own.c_str()) != 0) {
                error = errno;
            } else {
                FlushFolderOf(own);
                return 0;
            }
        }
        if (std::chrono::steady_clock::now() - start >= patience) return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace Tav::Launcher

#include "selfupdate/executable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "core/text.h"
#include "selfupdate/descriptor.h"

namespace Tav::Launcher {
namespace {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

std::string ReadExecutableFile(const std::filesystem::path& path, uint64_t maxSize) {
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; fstat then refuses it.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("cannot open " + PathForMessage(path));
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > maxSize) {
        throw std::runtime_error(PathForMessage(path) + " is larger than " + std::to_string(maxSize) + " bytes");
    }
    std::string content(size, '\0');
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t got = ::pread(fd.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error("cannot read " + PathForMessage(path));
        if (got == 0) break;  // the file shrank meanwhile
        done += static_cast<size_t>(got);
    }
    content.resize(done);
    return content;
}

namespace {

// Steps 2 to 4 of a replacement by rename, with the new file's permission bits `mode`.
void WriteAndRename(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // 2. The bytes go to a new file beside the target, which is flushed to disk.
    std::string temporary = path.string() + ".tav-XXXXXX";
    Descriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) throw std::runtime_error("cannot write " + PathForMessage(temporary));
    const bool written = ::fchmod(out.get(), mode) == 0 && WriteAll(out.get(), content) && ::fsync(out.get()) == 0 &&
                         ::close(out.release()) == 0;
    // 3. It takes the name in one rename.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + PathForMessage(path) + ": " + SystemErrorText(error));
    }
    // 4. The folder is flushed, so that the rename survives a power cut (the file is in place
    //    already: a folder that cannot be flushed is no failure).
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() >= 0) (void)::fsync(folderFd.get());
}

}  // namespace

void ReplaceExecutableFile(const std::filesystem::path& path, std::string_view content) {
    // 1. Only a regular file is replaced, and it keeps its permission bits.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("cannot write " + PathForMessage(path) + ": not a regular file");
    }
    WriteAndRename(path, content, info.st_mode & 07777);
}

void WriteFileByRename(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms permissions) {
    WriteAndRename(path, content, static_cast<mode_t>(permissions) & 07777);
}

}  // namespace Tav::Launcher

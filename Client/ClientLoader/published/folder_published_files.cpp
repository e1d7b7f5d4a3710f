#include "published/folder_published_files.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "core/text.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

// The "not found" class of errors: nothing exists at the path, as opposed to something that
// exists but cannot be read. On Windows this is file or path not found, a bad or deleted network
// path, and the invalid-name family; here a missing entry, a path through something that is not
// a folder, and a name too long to exist.
bool NothingExistsAt(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return false;
    }
    return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
}

FetchResult Failed(std::string error, uint64_t resumedFrom = 0) {
    return FetchResult{FetchStatus::Failed, std::move(error), resumedFrom, false};
}

FetchResult Stopped(uint64_t resumedFrom = 0) {
    return FetchResult{FetchStatus::Stopped, {}, resumedFrom, false};
}

// Allocated without zero-filling: every byte is written by a read before it is used.
std::unique_ptr<char[]> CopyBuffer() {
    return std::unique_ptr<char[]>(new char[FolderPublishedFiles::kCopyBlock]);
}

}  // namespace

FolderPublishedFiles::FolderPublishedFiles(fs::path folder) : folder_(std::move(folder)) {}

std::string FolderPublishedFiles::Location() const { return PathForMessage(folder_); }

fs::path FolderPublishedFiles::PublishedPath(std::string_view name) const {
    return folder_ / PathFromUtf8(name);
}

PublishedText FolderPublishedFiles::ReadText(std::string_view name, std::stop_token /*stop*/) {
    // A folder read of at most 64 MiB is one call; there is nothing to interrupt.
    const fs::path path = PublishedPath(name);
    std::error_code sizeError;
    const uint64_t size = fs::file_size(path, sizeError);
    std::ifstream in(path, std::ios::binary);
    if (!sizeError && in.is_open()) {
        if (size > kMaxTextSize) {
            return PublishedText{std::nullopt,
                                 std::string(name) + " at " + Location() +
                                     " is too large to be what the launcher reads.",
                                 false};
        }
        std::string text(static_cast<std::size_t>(size), '\0');
        in.read(text.data(), static_cast<std::streamsize>(size));
        if (in && static_cast<uint64_t>(in.gcount()) == size) {
            return PublishedText{std::move(text), {}, false};
        }
        return PublishedText{std::nullopt,
                             "Cannot read " + std::string(name) + " at " + Location() + ".", false};
    }
    return PublishedText{std::nullopt,
                         "No " + std::string(name) + " is published at " + Location() + ".",
                         NothingExistsAt(path)};
}

FetchResult FolderPublishedFiles::Fetch(std::string_view name, const fs::path& destination,
                                        uint64_t size, std::stop_token stop,
                                        const FetchProgress& progress) {
    // 1. The published file.
    std::ifstream in(PublishedPath(name), std::ios::binary);
    if (!in.is_open()) {
        return Failed("Nothing is published at " + Location() + "/" + std::string(name) + ".");
    }

    // 2. What the destination already holds is the beginning of the file, unless it is longer
    //    than the file or cannot be measured: then it is not trusted at all.
    uint64_t kept = 0;
    std::error_code error;
    const fs::file_status status = fs::status(destination, error);
    if (status.type() != fs::file_type::not_found) {
        const uint64_t length = error ? 0 : fs::file_size(destination, error);
        if (error || length > size) {
            std::error_code ignored;
            fs::remove(destination, ignored);
        } else {
            kept = length;
        }
    }

    // 3. Parent folders; a failure shows up when the destination is opened.
    if (destination.has_parent_path()) {
        std::error_code ignored;
        fs::create_directories(destination.parent_path(), ignored);
    }

    // 4. Append to what is kept.
    const std::string cannotWrite = "Cannot write " + PathForMessage(destination) + ".";
    std::ofstream out(destination, std::ios::binary | std::ios::app);
    if (!out.is_open()) {
        return Failed(cannotWrite);
    }

    // 5. Continue the published file where the destination ends.
    in.seekg(static_cast<std::streamoff>(kept));

    // 6. Copy block by block, polling the stop before each read.
    const auto buffer = CopyBuffer();
    while (in.good()) {
        if (stop.stop_requested()) {
            return Stopped(kept);
        }
        in.read(buffer.get(), static_cast<std::streamsize>(kCopyBlock));
        const std::streamsize count = in.gcount();
        if (count > 0) {
            if (!out.write(buffer.get(), count)) {
                return Failed(cannotWrite, kept);
            }
            if (progress) {
                progress(static_cast<uint64_t>(count));
            }
        }
    }

    // 7. End of file is the normal end; a hard read error or a failed flush is not.
    if (in.bad() || !out.flush()) {
        return Failed("Copying " + std::string(name) + " failed.", kept);
    }
    return FetchResult{FetchStatus::Ok, {}, kept, false};
}

FetchResult FolderPublishedFiles::FetchRange(std::string_view name, const fs::path& destination,
                                             uint64_t offset, uint64_t length,
                                             std::stop_token stop, const FetchProgress& progress) {
    // 1. The published file.
    std::ifstream in(PublishedPath(name), std::ios::binary);
    if (!in.is_open()) {
        return Failed("Nothing is published at " + Location() + "/" + std::string(name) + ".");
    }

    // 2. The destination must exist (the caller preallocated it); in|out never creates nor
    //    truncates.
    const std::string cannotWrite = "Cannot write " + PathForMessage(destination) + ".";
    std::fstream out(destination, std::ios::binary | std::ios::in | std::ios::out);
    if (!out.is_open()) {
        return Failed(cannotWrite);
    }

    // 3. Same offsets on both sides.
    in.seekg(static_cast<std::streamoff>(offset));
    out.seekp(static_cast<std::streamoff>(offset));

    // 4. Copy exactly `length` bytes.
    const auto buffer = length > 0 ? CopyBuffer() : nullptr;
    uint64_t remaining = length;
    while (remaining != 0) {
        if (stop.stop_requested()) {
            return Stopped();
        }
        const uint64_t want = remaining < kCopyBlock ? remaining : kCopyBlock;
        in.read(buffer.get(), static_cast<std::streamsize>(want));
        const std::streamsize count = in.gcount();
        if (count <= 0) {
            return Failed(std::string(name) + " at " + Location() +
                          " is shorter than the range asked for.");
        }
        if (!out.write(buffer.get(), count)) {
            return Failed(cannotWrite);
        }
        remaining -= static_cast<uint64_t>(count);
        if (progress) {
            progress(static_cast<uint64_t>(count));
        }
    }

    // 5. The caller records the range as done only after this flush.
    if (!out.flush()) {
        return Failed(cannotWrite);
    }
    return FetchResult{};
}

}  // namespace Tav::Launcher

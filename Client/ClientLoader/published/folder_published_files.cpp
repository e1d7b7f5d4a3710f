#include "published/folder_published_files.h"

#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "core/regular_file.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

FetchResult Failed(std::string error, uint64_t resumedFrom = 0) {
    return FetchResult{FetchStatus::Failed, std::move(error), resumedFrom, false};
}

// The destination could not be written: this machine's disk, not the published file.
FetchResult WriteFailed(std::string error, uint64_t resumedFrom = 0) {
    FetchResult result = Failed(std::move(error), resumedFrom);
    result.localFailure = true;
    return result;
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
    // A folder read of at most 64 MiB is one call; there is nothing to interrupt. Only a regular
    // file is read: a folder, a pipe or a device of that name is not a published file.
    using Error = RegularFileText::Error;
    RegularFileText read = ReadRegularFile(PublishedPath(name), kMaxTextSize);
    switch (read.error) {
        case Error::None:
            return PublishedText{std::move(read.text), {}, false};
        case Error::TooLarge:
            return PublishedText{std::nullopt,
                                 std::string(name) + " at " + Location() +
                                     " is too large to be what the launcher reads.",
                                 false};
        case Error::ReadFailed:
            return PublishedText{std::nullopt,
                                 "Cannot read " + std::string(name) + " at " + Location() + ".",
                                 false};
        case Error::Missing:
        case Error::NotRegular:
        case Error::Unreadable:
            break;
    }
    return PublishedText{std::nullopt,
                         "No " + std::string(name) + " is published at " + Location() + ".",
                         read.error == Error::Missing};
}

FetchResult FolderPublishedFiles::Fetch(std::string_view name, const fs::path& destination,
                                        uint64_t size, std::stop_token stop,
                                        const FetchProgress& progress) {
    // 1. The published file: a regular file only (a folder of that name is nothing published,
    //    and a pipe would block the copy for ever).
    RegularFile in(PublishedPath(name));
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
        return WriteFailed(cannotWrite);
    }

    // 5. and 6. Continue the published file where the destination ends, block by block,
    //    polling the stop before each read. A short block is the end of the file.
    const auto buffer = CopyBuffer();
    uint64_t position = kept;
    bool readFailed = false;
    for (;;) {
        if (stop.stop_requested()) {
            return Stopped(kept);
        }
        const std::optional<std::size_t> count = in.ReadAt(position, buffer.get(), kCopyBlock);
        if (!count) {
            readFailed = true;
            break;
        }
        if (*count > 0) {
            if (!out.write(buffer.get(), static_cast<std::streamsize>(*count))) {
                return WriteFailed(cannotWrite, kept);
            }
            position += *count;
            if (progress) {
                progress(static_cast<uint64_t>(*count));
            }
        }
        if (*count < kCopyBlock) {
            break;
        }
    }

    // 7. End of file is the normal end; a hard read error or a failed flush is not.
    if (readFailed) {
        return Failed("Copying " + std::string(name) + " failed.", kept);
    }
    if (!out.flush()) {
        return WriteFailed("Copying " + std::string(name) + " failed.", kept);
    }
    return FetchResult{FetchStatus::Ok, {}, kept, false};
}

FetchResult FolderPublishedFiles::FetchRange(std::string_view name, const fs::path& destination,
                                             uint64_t offset, uint64_t length,
                                             std::stop_token stop, const FetchProgress& progress) {
    // 1. The published file, a regular file only (as for Fetch).
    RegularFile in(PublishedPath(name));
    if (!in.is_open()) {
        return Failed("Nothing is published at " + Location() + "/" + std::string(name) + ".");
    }

    // 2. The destination must exist (the caller preallocated it); in|out never creates nor
    //    truncates.
    const std::string cannotWrite = "Cannot write " + PathForMessage(destination) + ".";
    std::fstream out(destination, std::ios::binary | std::ios::in | std::ios::out);
    if (!out.is_open()) {
        return WriteFailed(cannotWrite);
    }

    // 3. Same offsets on both sides.
    out.seekp(static_cast<std::streamoff>(offset));

    // 4. Copy exactly `length` bytes. A range that would end past 2^64 bytes ends past every
    //    file, and its offsets must not wrap round to the start.
    if (length > UINT64_MAX - offset) {
        return Failed(std::string(name) + " at " + Location() +
                      " is shorter than the range asked for.");
    }
    const auto buffer = length > 0 ? CopyBuffer() : nullptr;
    uint64_t remaining = length;
    while (remaining != 0) {
        if (stop.stop_requested()) {
            return Stopped();
        }
        const uint64_t want = remaining < kCopyBlock ? remaining : kCopyBlock;
        // A read error counts as nothing read, as the end of the file does.
        const std::size_t count =
            in.ReadAt(offset + (length - remaining), buffer.get(), static_cast<std::size_t>(want))
                .value_or(0);
        if (count == 0) {
            return Failed(std::string(name) + " at " + Location() +
                          " is shorter than the range asked for.");
        }
        if (!out.write(buffer.get(), static_cast<std::streamsize>(count))) {
            return WriteFailed(cannotWrite);
        }
        remaining -= count;
        if (progress) {
            progress(static_cast<uint64_t>(count));
        }
    }

    // 5. The caller records the range as done only after this flush.
    if (!out.flush()) {
        return WriteFailed(cannotWrite);
    }
    return FetchResult{};
}

}  // namespace Tav::Launcher

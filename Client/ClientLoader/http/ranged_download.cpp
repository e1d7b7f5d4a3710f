#include "http/ranged_download.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "core/file_system_error.h"
#include "core/text.h"
#include "http/file_preallocation.h"

namespace Tav::Launcher {
namespace {

// Removes the part; its absence is no error (ENOTDIR too: a file where a folder of its path should
// be means there is no part, and creating the folders reports the real problem).
void RemovePart(const std::filesystem::path& part) {
    std::error_code error;
    std::filesystem::remove(part, error);
    if (error && error != std::errc::not_a_directory) {
        throw FileSystemError("remove", part, error);
    }
}

std::string FirstLine(uint64_t file_size, uint64_t range_size) {
    return "size " + std::to_string(file_size) + " range " + std::to_string(range_size) + "\n";
}

std::optional<std::vector<bool>> ReadRecord(const std::filesystem::path& record, uint64_t file_size,
                                            uint64_t range_size, size_t range_count) {
    std::ifstream in(record, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return ParseRangeRecord(text, file_size, range_size, range_count);
}

}  // namespace

std::vector<Range> SplitIntoRanges(uint64_t file_size, uint64_t range_size) {
    if (range_size == 0 || range_size >= file_size) {
        return {Range{0, file_size}};
    }
    std::vector<Range> ranges;
    ranges.reserve(static_cast<size_t>(file_size / range_size + 1));
    for (uint64_t offset = 0; offset < file_size; offset += range_size) {
        ranges.push_back(Range{offset, std::min(range_size, file_size - offset)});
        // The last range ends at the file size; stop before offset could wrap past 2^64.
        if (file_size - offset <= range_size) {
            break;
        }
    }
    return ranges;
}

std::filesystem::path RecordPath(const std::filesystem::path& part_path) {
    std::filesystem::path record = part_path;
    record += ".ranges";
    return record;
}

bool RecordExists(const std::filesystem::path& part_path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(RecordPath(part_path), error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

std::optional<std::vector<bool>> ParseRangeRecord(std::string_view text, uint64_t file_size, uint64_t range_size,
                                                  size_t range_count) {
    const std::string first = FirstLine(file_size, range_size);
    if (!text.starts_with(first)) {
        return std::nullopt;
    }
    std::vector<bool> done(range_count, false);
    size_t pos = first.size();
    while (pos < text.size()) {
        const size_t lf = text.find('\n', pos);
        // A last line without its LF was cut off by a crash: the range it names may be incomplete.
        if (lf == std::string_view::npos) {
            break;
        }
        const std::string_view line = text.substr(pos, lf - pos);
        pos = lf + 1;
        if (line.size() <= 5 || !line.starts_with("done ")) {
            continue;
        }
        const std::optional<uint64_t> index = ParseDecimalU64(line.substr(5));
        if (index && *index < range_count) {
            done[static_cast<size_t>(*index)] = true;
        }
    }
    return done;
}

RangedDownload::RangedDownload(std::filesystem::path part_path, uint64_t file_size, uint64_t range_size)
    : part_path_(std::move(part_path)),
      record_path_(RecordPath(part_path_)),
      file_size_(file_size),
      range_size_(range_size),
      ranges_(SplitIntoRanges(file_size, range_size)) {
    // 1. Resume when the part already has its final length and the record is for these sizes.
    std::error_code error;
    if (std::filesystem::is_regular_file(part_path_, error) &&
        std::filesystem::file_size(part_path_, error) == file_size_ && !error) {
        if (auto done = ReadRecord(record_path_, file_size_, range_size_, ranges_.size())) {
            done_ = std::move(*done);
            return;
        }
    }
    // 2. Anything else (no part, another length, no usable record) starts afresh.
    StartAfresh();
}

void RangedDownload::StartAfresh() {
    // 1. Remove the old record and part. A stale record alone is harmless, so only the part's
    //    removal can fail the construction.
    std::error_code error;
    std::filesystem::remove(record_path_, error);
    RemovePart(part_path_);
    // 2. The part's folders.
    const std::filesystem::path folder = part_path_.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            throw FileSystemError("create_directories", folder, error);
        }
    }
    // 3. The record first: a part without a record is never trusted, so a crash between the two
    //    steps loses nothing.
    {
        std::ofstream record(record_path_, std::ios::binary | std::ios::trunc);
        record << FirstLine(file_size_, range_size_);
        record.flush();
        if (!record) {
            throw FileSystemError("Cannot record the download", record_path_, GenericIoError());
        }
    }
    // 4. The part, empty.
    {
        std::ofstream part(part_path_, std::ios::binary | std::ios::trunc);
        if (!part) {
            throw FileSystemError("Cannot create the download", part_path_, GenericIoError());
        }
    }
    // 5. Its final length in one step, so concurrent ranges never extend the file.
    error = PreallocateFile(part_path_, file_size_);
    if (error) {
        throw FileSystemError("resize_file", part_path_, error);
    }
    // 6. Nothing done yet.
    done_.assign(ranges_.size(), false);
}

std::vector<size_t> RangedDownload::PendingRanges() const {
    std::lock_guard lock(mutex_);
    std::vector<size_t> pending;
    for (size_t i = 0; i < done_.size(); ++i) {
        if (!done_[i]) {
            pending.push_back(i);
        }
    }
    return pending;
}

size_t RangedDownload::CompleteRange(size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= done_.size()) {
        throw std::out_of_range("range index " + std::to_string(index) + " past the last range");
    }
    if (!done_[index]) {
        std::ofstream record(record_path_, std::ios::binary | std::ios::app);
        record << "done " << index << '\n';
        record.flush();
        record.close();
        if (!record) {
            throw FileSystemError("Cannot record the download", record_path_, GenericIoError());
        }
        done_[index] = true;
    }
    size_t pending = 0;
    for (bool done : done_) {
        pending += done ? 0 : 1;
    }
    return pending;
}

uint64_t RangedDownload::DoneBytes() const {
    std::lock_guard lock(mutex_);
    uint64_t bytes = 0;
    for (size_t i = 0; i < done_.size(); ++i) {
        if (done_[i]) {
            bytes += ranges_[i].length;
        }
    }
    return bytes;
}

void RangedDownload::Discard() {
    std::lock_guard lock(mutex_);
    std::error_code ignored;
    std::filesystem::remove(record_path_, ignored);
    RemovePart(part_path_);
}

}  // namespace Tav::Launcher

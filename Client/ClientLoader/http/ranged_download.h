// RangedDownload: one large file downloaded in fixed-size byte ranges into a preallocated part
// file, with a small text record beside it naming the ranges already complete, so that a later
// run fetches only what is still missing. It does no network work: the caller fetches each
// pending range into the part at its offset, flushes it, and then calls CompleteRange.
//
// Record format (binary, LF line ends, ASCII decimal):
//   "size " <file size> " range " <range size> LF
//   "done " <range index> LF          one line per completed range, in order of completion
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;

    friend bool operator==(const Range&, const Range&) = default;
};

// The ranges of a file: with 0 < range size < file size, range i starts at i * range size and
// is range size long except the last, which ends at the file size; otherwise one range covers the
// whole file (also an empty one).
[[nodiscard]] std::vector<Range> SplitIntoRanges(uint64_t file_size, uint64_t range_size);

// The record's path: ".ranges" appended to the part's last component ("x.part" -> "x.part.ranges").
[[nodiscard]] std::filesystem::path RecordPath(const std::filesystem::path& part_path);

// True when anything exists at the part's record path: the part was left by a ranged download.
[[nodiscard]] bool RecordExists(const std::filesystem::path& part_path);

// Reads a record's text for a file of `file_size` split by `range_size` into `range_count`
// ranges. Nothing when the first line is not exactly this file's and range's line (with its LF).
// Otherwise one flag per range: a following line marks its range done only if it ends with LF and
// is "done " + decimal digits naming an index below `range_count`; every other line is skipped.
[[nodiscard]] std::optional<std::vector<bool>> ParseRangeRecord(std::string_view text, uint64_t file_size,
                                                                uint64_t range_size, size_t range_count);

// A part file and its record. Shared by all the download threads of one file: every member
// function may be called from any thread. The part and record outlive the object; they are
// resumed by a later construction with the same part path and sizes, or removed by Discard.
class RangedDownload {
public:
    // Opens the part and record when the part has exactly `file_size` bytes and the record was
    // written for these sizes (the download resumes); otherwise starts afresh: removes both,
    // creates the part's folders, writes a new record, and creates the part at its full size.
    // Raises FileSystemError ("remove", "create_directories", "Cannot record the download",
    // "Cannot create the download", "resize_file").
    RangedDownload(std::filesystem::path part_path, uint64_t file_size, uint64_t range_size);

    RangedDownload(const RangedDownload&) = delete;
    RangedDownload& operator=(const RangedDownload&) = delete;

    [[nodiscard]] const std::filesystem::path& part_path() const { return part_path_; }
    // Fixed at construction, ascending, covering the file without gaps or overlaps.
    [[nodiscard]] const std::vector<Range>& ranges() const { return ranges_; }

    // Indices of the ranges not yet done, ascending.
    [[nodiscard]] std::vector<size_t> PendingRanges() const;

    // Records range `index` as complete (once: a range already done writes nothing) and returns
    // how many ranges are still not done. Call only after the range is written and flushed in the
    // part. Raises FileSystemError "Cannot record the download" when the record cannot be
    // appended (the range stays pending), std::out_of_range for an index past the last range.
    size_t CompleteRange(size_t index);

    // Sum of the lengths of the done ranges.
    [[nodiscard]] uint64_t DoneBytes() const;

    // Removes the record (errors ignored), then the part (FileSystemError "remove" on failure).
    void Discard();

private:
    void StartAfresh();

    const std::filesystem::path part_path_;
    const std::filesystem::path record_path_;
    const uint64_t file_size_;
    const uint64_t range_size_;
    const std::vector<Range> ranges_;

    mutable std::mutex mutex_;
    std::vector<bool> done_;  // guarded by mutex_
};

}  // namespace Tav::Launcher

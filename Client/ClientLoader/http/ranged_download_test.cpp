/*
 * Tests RangedDownload and its helpers against real files in a temporary folder: splitting, the
 * record path, fresh start and resume, record lines, completion counts, concurrent completion,
 * discarding and file-system failures. Most tests construct a download, change the part or record
 * directly with WriteAt, WriteFile or std::filesystem, and then construct again or read the files
 * back, as a later run would find them. Expected record texts are spelled out in full, so they
 * also pin the record format byte for byte.
 */
#include "http/ranged_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Testing/error_text.h"
#include "Testing/seed_corpus.h"
#include "Testing/source_path.h"
#include "Testing/temp_dir.h"
#include "core/file_system_error.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// 2^20. In the first splitting case the last range is a remainder: 300 - 256 = 44 MiB.
constexpr uint64_t kMiB = 1048576;

using Testing::ErrorText;

// Overwrites bytes of an existing file in place, as a download thread writes a fetched range.
// Opening for both reading and writing keeps the file from being truncated, so the preallocated
// length stays; the file must already exist.
void WriteAt(const std::filesystem::path& path, uint64_t offset, const std::string& bytes) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(RangedDownloadTest, Splitting) {
    struct Case {
        uint64_t file_size;
        uint64_t range_size;
        std::vector<Range> ranges;
    };
    // In the last case the second range starts at 2^63, and UINT64_MAX - 2^63 = 2^63 - 1 is at
    // most the range size, so splitting stops instead of wrapping the offset to 0. {0, 100} gives
    // one empty range.
    const Case cases[] = {
        {300 * kMiB, 128 * kMiB, {{0, 128 * kMiB}, {128 * kMiB, 128 * kMiB}, {256 * kMiB, 44 * kMiB}}},
        {1000, 0, {{0, 1000}}},
        {1000, 1000, {{0, 1000}}},
        {1000, 5000, {{0, 1000}}},
        {0, 100, {{0, 0}}},
        {300, 100, {{0, 100}, {100, 100}, {200, 100}}},
        {301, 100, {{0, 100}, {100, 100}, {200, 100}, {300, 1}}},
        {UINT64_MAX, uint64_t{1} << 63, {{0, uint64_t{1} << 63}, {uint64_t{1} << 63, (uint64_t{1} << 63) - 1}}},
    };
    for (const Case& c : cases) {
        // The streamed sizes name the failing case.
        EXPECT_EQ(SplitIntoRanges(c.file_size, c.range_size), c.ranges) << c.file_size << "/" << c.range_size;
    }
}

TEST(RangedDownloadTest, RecordPathAppendsToTheLastComponent) {
    // The suffix is appended, so ".part" stays in the name.
    EXPECT_EQ(RecordPath("dl/abc.part"), std::filesystem::path("dl/abc.part.ranges"));
    TempDir dir;
    // RecordExists looks only at the record path, so an empty record counts even though no part
    // exists.
    EXPECT_FALSE(RecordExists(dir / "x.part"));
    WriteFile(dir / "x.part.ranges", "");
    EXPECT_TRUE(RecordExists(dir / "x.part"));
}

TEST(RangedDownloadTest, FreshStartPreallocatesAndWritesTheRecordHeader) {
    TempDir dir;
    // Neither folder exists yet; the constructor creates both.
    const auto part = dir / "new/folder/f.part";
    RangedDownload download(part, 1000, 100);
    EXPECT_EQ(std::filesystem::file_size(part), 1000u);
    // Preallocation leaves the part zero-filled at its full length.
    EXPECT_EQ(ReadFile(part), std::string(1000, '\0'));
    EXPECT_EQ(ReadFile(RecordPath(part)), "size 1000 range 100\n");
    EXPECT_EQ(download.PendingRanges(), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(download.DoneBytes(), 0u);
    EXPECT_EQ(download.ranges().size(), 10u);
    EXPECT_TRUE(RecordExists(part));

    // A zero-byte file still has one range, {0, 0}, pending until it is completed.
    RangedDownload empty(dir / "empty.part", 0, 100);
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.part"), 0u);
    EXPECT_EQ(empty.PendingRanges(), std::vector<size_t>{0});
}

TEST(RangedDownloadTest, InterruptedDownloadResumesWithItsDoneRanges) {
    TempDir dir;
    const auto part = dir / "f.part";
    {
        RangedDownload download(part, 1000, 100);
        WriteAt(part, 300, std::string(100, '3'));
        // The return value counts ranges not done: 9 of 10 after range 3.
        EXPECT_EQ(download.CompleteRange(3), 9u);
        WriteAt(part, 900, std::string(100, '9'));
        EXPECT_EQ(download.CompleteRange(9), 8u);
        // Range 5 was being written when the launcher stopped: never recorded.
        WriteAt(part, 500, std::string(40, '5'));
    }
    // Only the two completed ranges appear, in completion order; the partly written range 5 has no
    // line.
    EXPECT_EQ(ReadFile(RecordPath(part)), "size 1000 range 100\ndone 3\ndone 9\n");
    // The part has its full 1000 bytes and the header matches these sizes, so the constructor
    // resumes instead of starting afresh.
    RangedDownload resumed(part, 1000, 100);
    EXPECT_EQ(resumed.PendingRanges(), (std::vector<size_t>{0, 1, 2, 4, 5, 6, 7, 8}));
    EXPECT_EQ(resumed.DoneBytes(), 200u);
    // Resuming keeps the bytes already written in the part.
    EXPECT_EQ(ReadFile(part).substr(300, 100), std::string(100, '3'));
    EXPECT_EQ(ReadFile(part).substr(900, 100), std::string(100, '9'));

    // The same part with other sizes starts afresh, zero-filled at its new length.
    RangedDownload other(part, 1000, 200);
    // 1000 / 200 gives five ranges.
    EXPECT_EQ(other.PendingRanges().size(), 5u);
    EXPECT_EQ(ReadFile(part), std::string(1000, '\0'));
    EXPECT_EQ(ReadFile(RecordPath(part)), "size 1000 range 200\n");
}

TEST(RangedDownloadTest, RecordLines) {
    const std::string header = "size 1000 range 100\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<size_t> done;
    };
    // Some cases to note: "done 0004" parses as 4, and 18446744073709551617 is 2^64 + 1, which
    // does not fit in 64 bits, so nothing is marked. An index listed twice is marked once, and a
    // CR before the LF spoils the line.
    const Case cases[] = {
        {"header only", header, {}},
        {"two complete lines", header + "done 3\ndone 7\n", {3, 7}},
        {"last line cut off", header + "done 3\ndone 7\ndone 9", {3, 7}},
        {"index out of range", header + "done 10\ndone 2\n", {2}},
        {"not a number", header + "done x\ndone 1\n", {1}},
        {"trailing space", header + "done 4 \n", {}},
        {"nothing after done", header + "done \ndone\n", {}},
        {"sign", header + "done +4\ndone -4\n", {}},
        {"leading zeros", header + "done 0004\n", {4}},
        {"above 64 bits", header + "done 18446744073709551617\n", {}},
        {"listed twice", header + "done 5\ndone 5\n", {5}},
        {"carriage return", header + "done 6\r\n", {}},
        {"blank and junk lines", header + "\n\njunk\ndone 8\n", {8}},
    };
    for (const Case& c : cases) {
        const auto done = ParseRangeRecord(c.text, 1000, 100, 10);
        // A valid header must always give flags. ASSERT ends the whole test on failure, since
        // *done is read below.
        ASSERT_TRUE(done) << c.name;
        std::vector<size_t> indices;
        for (size_t i = 0; i < done->size(); ++i) {
            if ((*done)[i]) {
                indices.push_back(i);
            }
        }
        EXPECT_EQ(indices, c.done) << c.name;
    }
    // Each text differs from "size 1000 range 100\n" by a missing LF, another size, a CR, a
    // doubled space or a capital letter, or is empty.
    for (const char* bad : {"", "size 1000 range 100", "size 1000 range 200\n", "size 999 range 100\n",
                            "size 1000 range 100\r\n", "size 1000  range 100\n", "Size 1000 range 100\n"}) {
        EXPECT_FALSE(ParseRangeRecord(bad, 1000, 100, 10)) << bad;
    }
}

// The fuzzer's seeds are records of a 1000-byte file in 100-byte ranges, named after what they
// hold. The reader skips a line it does not understand, so a seed is taken as its reader sees it:
// valid when the header is this file's and every "done" line marks a range.
TEST(RangedDownloadTest, SeedsBehaveAsNamed) {
    Testing::ExpectSeedsBehaveAsNamed(
        Testing::SourceFolder(__FILE__) / "testdata/ranged_download", [](std::string_view bytes) {
            const auto done = ParseRangeRecord(bytes, 1000, 100, 10);
            if (!done) {
                return false;
            }
            size_t doneLines = 0;
            // Counts lines that start with "done" by finding LF followed by "done"; the header's
            // LF lets the first such line be found. A seed is valid only when the parser marked
            // one range per such line, so a seed with a duplicate, out-of-range, non-numeric or
            // cut-off done line counts as invalid.
            for (size_t at = bytes.find("\ndone"); at != std::string_view::npos;
                 at = bytes.find("\ndone", at + 1)) {
                ++doneLines;
            }
            return static_cast<size_t>(std::count(done->begin(), done->end(), true)) == doneLines;
        });
}

TEST(RangedDownloadTest, CorruptOrForeignRecordStartsAfresh) {
    TempDir dir;
    const auto part = dir / "f.part";
    struct Case {
        const char* name;
        uint64_t part_length;
        const char* record;  // nullptr: no record at all
    };
    // Each part is filled with 'x', so a zero-filled part afterwards shows that the constructor
    // discarded it.
    const Case cases[] = {
        {"no record", 1000, nullptr},
        {"record for another range size", 1000, "size 1000 range 50\ndone 1\n"},
        {"record without its first line feed", 1000, "size 1000 range 100"},
        {"garbage record", 1000, "\x01\x02\x03"},
        {"part of another length", 999, "size 1000 range 100\ndone 1\n"},
    };
    for (const Case& c : cases) {
        WriteFile(part, std::string(c.part_length, 'x'));
        // Every construction rewrites the record, so the previous case's record is removed before
        // this case's is written.
        std::filesystem::remove(RecordPath(part));
        if (c.record != nullptr) {
            WriteFile(RecordPath(part), c.record);
        }
        RangedDownload download(part, 1000, 100);
        EXPECT_EQ(download.PendingRanges().size(), 10u) << c.name;
        EXPECT_EQ(ReadFile(part), std::string(1000, '\0')) << c.name;
        EXPECT_EQ(ReadFile(RecordPath(part)), "size 1000 range 100\n") << c.name;
    }
}

TEST(RangedDownloadTest, CompleteRangeWritesOnceAndCountsDown) {
    TempDir dir;
    const auto part = dir / "f.part";
    // 250 bytes in 100-byte ranges: three ranges, the last 50 bytes long.
    RangedDownload download(part, 250, 100);
    EXPECT_EQ(download.CompleteRange(1), 2u);
    // A repeat writes no second line and still returns 2.
    EXPECT_EQ(download.CompleteRange(1), 2u);
    EXPECT_EQ(ReadFile(RecordPath(part)), "size 250 range 100\ndone 1\n");
    EXPECT_EQ(download.CompleteRange(2), 1u);
    // Ranges 1 and 2: 100 + 50 = 150 bytes.
    EXPECT_EQ(download.DoneBytes(), 150u);
    EXPECT_EQ(download.CompleteRange(0), 0u);
    EXPECT_TRUE(download.PendingRanges().empty());
    EXPECT_EQ(download.DoneBytes(), 250u);
    // Index 3 is one past the last of the three ranges.
    EXPECT_THROW(download.CompleteRange(3), std::out_of_range);
}

TEST(RangedDownloadTest, ThreadsCompletingTheirOwnRanges) {
    TempDir dir;
    const auto part = dir / "f.part";
    // 64 ranges of 10 bytes. Each of four threads completes every fourth index, so no index is
    // shared and all appends meet at the one mutex.
    RangedDownload download(part, 64 * 10, 10);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&download, t] {
            for (size_t i = t; i < 64; i += 4) {
                (void)download.CompleteRange(i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(download.PendingRanges().empty());
    // Resuming from the record shows that all 64 lines reached the file intact despite the
    // concurrent appends.
    RangedDownload resumed(part, 64 * 10, 10);
    EXPECT_TRUE(resumed.PendingRanges().empty());
    EXPECT_EQ(resumed.DoneBytes(), 640u);
}

TEST(RangedDownloadTest, Discard) {
    TempDir dir;
    const auto part = dir / "f.part";
    {
        RangedDownload download(part, 100, 10);
        download.Discard();
        EXPECT_FALSE(std::filesystem::exists(part));
        EXPECT_FALSE(RecordExists(part));
    }
    RangedDownload download(part, 100, 10);
    // With the record already gone, Discard still removes the part.
    std::filesystem::remove(RecordPath(part));
    download.Discard();
    EXPECT_FALSE(std::filesystem::exists(part));
    download.Discard();  // nothing left: still no error
}

TEST(RangedDownloadTest, FileSystemFailures) {
    TempDir dir;
    // Paths in messages are quoted and formatted with PathForMessage.
    const auto quoted = [](const std::filesystem::path& path) { return "\"" + PathForMessage(path) + "\""; };

    // The system's description of what the file-system library reports for the same call (each
    // system words it its own way: "Directory not empty" here is "Access denied" on Windows).
    const auto described = [](std::error_code code) {
        // Strips the 2 leading characters ": " and the 4 trailing characters ": \"\"", e.g. ":
        // Directory not empty: \"\"" gives "Directory not empty".
        const std::string text = FileSystemErrorText("", code, "");  // ": " description ": \"\""
        return text.substr(2, text.size() - 6);
    };

    // The old part cannot be removed: a folder with something inside stands in its place.
    WriteFile(dir / "busy.part/inside", "x");
    // The expected text is built from the error that std::filesystem::remove gives for the same
    // folder, so the test does not rest on the system's wording; ASSERT checks that this setup
    // really fails.
    std::error_code not_removed;
    std::filesystem::remove(dir / "busy.part", not_removed);
    ASSERT_TRUE(not_removed);
    // The part is not a regular file of 10 bytes, so the constructor starts afresh and RemovePart
    // raises "remove" for the folder.
    EXPECT_EQ(ErrorText([&] { RangedDownload d(dir / "busy.part", 10, 5); }),
              "remove: " + described(not_removed) + ": " + quoted(dir / "busy.part"));

    // A file where the part's folder should be.
    WriteFile(dir / "file", "x");
    std::error_code not_created;
    std::filesystem::create_directories(dir / "file/sub", not_created);
    ASSERT_TRUE(not_created);
    // The message names the folder dir/file/sub, not the part.
    EXPECT_EQ(ErrorText([&] { RangedDownload d(dir / "file/sub/f.part", 10, 5); }),
              "create_directories: " + described(not_created) + ": " + quoted(dir / "file/sub"));

    // The record cannot be written: a folder with something inside stands in its place.
    WriteFile(dir / "r.part.ranges/inside", "x");
    // Removing the stale record fails on the non-empty folder, but that error is ignored, so the
    // failure first shows when the record is written. The stream gives no system error, hence the
    // fixed description.
    EXPECT_EQ(ErrorText([&] { RangedDownload d(dir / "r.part", 10, 5); }),
              "Cannot record the download: Input/output error: " + quoted(dir / "r.part.ranges"));

    // No file system holds a file of 2^64 - 1 bytes.
    EXPECT_EQ(ErrorText([&] { RangedDownload d(dir / "huge.part", UINT64_MAX, 0); }).rfind("resize_file: ", 0), 0u);

    // The record disappears under a running download and a folder takes its place.
    RangedDownload download(dir / "g.part", 20, 10);
    std::filesystem::remove(RecordPath(dir / "g.part"));
    // The folder replaces the record after construction, so only CompleteRange's append fails.
    std::filesystem::create_directory(RecordPath(dir / "g.part"));
    EXPECT_EQ(ErrorText([&] { (void)download.CompleteRange(0); }),
              "Cannot record the download: Input/output error: " + quoted(dir / "g.part.ranges"));
    // Range 0 stays pending because its flag is set only after the record line is written.
    EXPECT_EQ(download.PendingRanges(), (std::vector<size_t>{0, 1}));
}

}  // namespace
}  // namespace Tav::Launcher

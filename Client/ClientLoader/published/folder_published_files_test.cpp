/*
 * Tests FolderPublishedFiles, a publish location read straight from a local folder. ReadText
 * returns a file's bytes whole or says why it cannot. Fetch copies a file into a destination in
 * kCopyBlock pieces and resumes from what is already there, and FetchRange writes one slice at its
 * own offset into an existing file. Each test writes published files under one temporary folder
 * and destinations under another, then checks the result fields, the destination bytes and the
 * progress counts reported per block.
 */
#include "published/folder_published_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Testing/temp_dir.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// One copy block; the sizes below are built from it, so the tests follow the block boundaries
// whatever the constant is.
constexpr uint64_t kBlock = FolderPublishedFiles::kCopyBlock;

// Content whose every block differs, so that a byte landing at the wrong offset shows.
std::string Pattern(std::size_t size, char salt = 0) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Each byte is computed from its index plus the salt, so a copy that lands at a shifted
        // offset compares unequal; the salt lets one test have content of its own.
        text[i] = static_cast<char>((i * 131 + i / 4099 + static_cast<std::size_t>(salt)) & 0xff);
    }
    return text;
}

// Collects every progress report. The callback captures this, so the Recorder must outlive the
// Fetch call that uses it.
struct Recorder {
    std::vector<uint64_t> counts;
    FetchProgress callback() {
        return [this](uint64_t n) { counts.push_back(n); };
    }
    uint64_t sum() const {
        uint64_t total = 0;
        for (uint64_t n : counts) total += n;
        return total;
    }
};

// Members are built in declaration order, so both temporary folders exist before source and folder
// read publish.path(); folder is the path as error messages print it.
class FolderPublishedFilesTest : public ::testing::Test {
protected:
    TempDir publish;
    TempDir local;
    FolderPublishedFiles source{publish.path()};
    std::string folder = PathForMessage(publish.path());
};

TEST_F(FolderPublishedFilesTest, ReadTextReturnsTheBytesUnchanged) {
    // The explicit length keeps the embedded NUL, where a plain C string would end; CR LF and a
    // high byte check that nothing is translated.
    const std::string content("tav-manifest 1\r\n\0\xff end", 21);
    WriteFile(publish / "1.2.3.4/manifest.txt", content);
    const PublishedText result = source.ReadText("1.2.3.4/manifest.txt", {});
    ASSERT_TRUE(result.text.has_value());
    EXPECT_EQ(*result.text, content);
    EXPECT_EQ(result.error, "");
    EXPECT_FALSE(result.missing);
    EXPECT_EQ(source.Location(), folder);
}

TEST_F(FolderPublishedFilesTest, ReadTextTellsMissingFromUnreadable) {
    WriteFile(publish / "plain.txt", "x");
    // A folder with the file's name: something is there, so the read fails without counting as
    // missing.
    fs::create_directories(publish / "1.2.3.4/manifest.txt");
    struct Case {
        const char* name;
        bool missing;
    } cases[] = {
        {"nothing.txt", true},
        {"no/such/folder/manifest.txt", true},
        {"plain.txt/below", true},            // through a file: still nothing there
        {"1.2.3.4/manifest.txt", false},      // a folder of that name exists
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PublishedText result = source.ReadText(c.name, {});
        EXPECT_FALSE(result.text.has_value());
        EXPECT_EQ(result.missing, c.missing);
        // Both kinds of failure carry the same message; only the missing flag tells them apart.
        EXPECT_EQ(result.error, "No " + std::string(c.name) + " is published at " + folder + ".");
    }
}

TEST_F(FolderPublishedFilesTest, ReadTextAcceptsExactly64MiB) {
    // Sparse files: the size is what matters, not the disk.
    for (const char* name : {"limit.txt", "over.txt"}) WriteFile(publish / name, "");
    fs::resize_file(publish / "limit.txt", FolderPublishedFiles::kMaxTextSize);
    // One byte past the limit is the smallest size that must be refused.
    fs::resize_file(publish / "over.txt", FolderPublishedFiles::kMaxTextSize + 1);

    const PublishedText limit = source.ReadText("limit.txt", {});
    ASSERT_TRUE(limit.text.has_value());
    EXPECT_EQ(limit.text->size(), FolderPublishedFiles::kMaxTextSize);

    const PublishedText over = source.ReadText("over.txt", {});
    EXPECT_FALSE(over.text.has_value());
    // The file exists, so being too large leaves missing false.
    EXPECT_FALSE(over.missing);
    EXPECT_EQ(over.error, "over.txt at " + folder + " is too large to be what the launcher reads.");
}

TEST_F(FolderPublishedFilesTest, NameThatIsNotUtf8IsRaisedToTheCaller) {
    // A name whose bytes are not valid UTF-8 throws instead of coming back as an error result,
    // from both ReadText and Fetch.
    EXPECT_THROW((void)source.ReadText("bad\xff.txt", {}), std::system_error);
    EXPECT_THROW((void)source.Fetch("bad\xff.txt", local / "x", 1, {}, {}), std::system_error);
}

TEST_F(FolderPublishedFilesTest, FetchCopiesInBlocksAndCreatesFolders) {
    // 2 * kBlock + 1000 bytes make two full blocks and a short last one, so the progress counts
    // must be exactly kBlock, kBlock, 1000.
    const std::string content = Pattern(2 * kBlock + 1000);
    WriteFile(publish / "v/files/data/big.bin", content);
    Recorder progress;
    // Neither deep nor folder exists yet, so Fetch has to create them.
    const fs::path destination = local / "deep/folder/big.bin.part";
    const FetchResult result =
        source.Fetch("v/files/data/big.bin", destination, content.size(), {}, progress.callback());
    EXPECT_EQ(result.status, FetchStatus::Ok);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.resumedFrom, 0u);
    EXPECT_FALSE(result.rangesUnsupported);
    EXPECT_EQ(ReadFile(destination), content);
    EXPECT_THAT(progress.counts, ::testing::ElementsAre(kBlock, kBlock, 1000u));
}

// What an existing destination means to Fetch: the beginning of the file when it is not longer
// than the size, otherwise nothing to trust.
TEST_F(FolderPublishedFilesTest, FetchResumesOnlyAPlausibleBeginning) {
    const std::string content = Pattern(5000);
    WriteFile(publish / "f.bin", content);
    struct Case {
        const char* what;
        std::string existing;
        uint64_t resumedFrom;
        std::string expected;
        uint64_t copied;
    } cases[] = {
        // The kept bytes are not read again: a different beginning stays as it was.
        {"partial", std::string(1200, 'k'), 1200, std::string(1200, 'k') + content.substr(1200),
         3800},
        {"complete", content, 5000, content, 0},
        {"longer than the file", content + "extra", 0, content, 5000},
        {"empty", "", 0, content, 5000},
    };
    // Traced: 1200 kept bytes are at most the 5000 of the file, so copying resumes at 1200 and
    // reports 3800. The 5005 bytes of the longer case exceed the file, so it starts again at 0,
    // truncates and reports 5000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path destination = local / "f.part";
        WriteFile(destination, c.existing);
        Recorder progress;
        const FetchResult result =
            source.Fetch("f.bin", destination, content.size(), {}, progress.callback());
        EXPECT_EQ(result.status, FetchStatus::Ok);
        EXPECT_EQ(result.resumedFrom, c.resumedFrom);
        EXPECT_EQ(ReadFile(destination), c.expected);
        EXPECT_EQ(progress.sum(), c.copied);
        // Progress is reported only for bytes actually copied; the complete case reports nothing
        // rather than a zero.
        EXPECT_THAT(progress.counts, ::testing::Not(::testing::Contains(0u)));
    }
}

TEST_F(FolderPublishedFilesTest, FetchFailuresNameWhatWentWrong) {
    WriteFile(publish / "f.bin", "content");
    WriteFile(local / "kept.part", "earlier");
    WriteFile(local / "file", "a file where a folder should be");

    // The destination holds seven earlier bytes, and a missing source must leave them untouched.
    const FetchResult missing = source.Fetch("v/none.bin", local / "kept.part", 7, {}, {});
    EXPECT_EQ(missing.status, FetchStatus::Failed);
    EXPECT_EQ(missing.error, "Nothing is published at " + folder + "/v/none.bin.");
    EXPECT_FALSE(missing.localFailure);
    EXPECT_EQ(ReadFile(local / "kept.part"), "earlier");

    // Its parent is an ordinary file, so the destination cannot be created; that is a local
    // failure, not the source's.
    const fs::path blocked = local / "file/f.part";
    const FetchResult unwritable = source.Fetch("f.bin", blocked, 7, {}, {});
    EXPECT_EQ(unwritable.status, FetchStatus::Failed);
    EXPECT_EQ(unwritable.error, "Cannot write " + PathForMessage(blocked) + ".");
    EXPECT_TRUE(unwritable.localFailure);
}

TEST_F(FolderPublishedFilesTest, StopBeforeTheCallCopiesNothing) {
    WriteFile(publish / "f.bin", Pattern(100));
    std::stop_source stop;
    stop.request_stop();
    Recorder progress;

    const FetchResult whole = source.Fetch("f.bin", local / "f.part", 100, stop.get_token(),
                                           progress.callback());
    EXPECT_EQ(whole.status, FetchStatus::Stopped);
    EXPECT_EQ(whole.error, "");
    // The destination exists afterwards with nothing in it, because the stop is seen before any
    // block is copied.
    EXPECT_EQ(fs::file_size(local / "f.part"), 0u);

    WriteFile(local / "r.part", std::string(100, 'z'));
    const FetchResult range = source.FetchRange("f.bin", local / "r.part", 10, 20,
                                                stop.get_token(), progress.callback());
    EXPECT_EQ(range.status, FetchStatus::Stopped);
    // A stopped FetchRange touches no byte of the existing destination.
    EXPECT_EQ(ReadFile(local / "r.part"), std::string(100, 'z'));
    EXPECT_TRUE(progress.counts.empty());
}

TEST_F(FolderPublishedFilesTest, StoppedFetchLeavesItsBlocksForTheNextOne) {
    const std::string content = Pattern(2 * kBlock + 7);
    WriteFile(publish / "f.bin", content);
    std::stop_source stop;
    // The progress callback requests a stop after the first block, so exactly one block is written
    // before the copy sees the request.
    const FetchResult first = source.Fetch("f.bin", local / "f.part", content.size(),
                                           stop.get_token(), [&](uint64_t) { stop.request_stop(); });
    EXPECT_EQ(first.status, FetchStatus::Stopped);
    EXPECT_EQ(fs::file_size(local / "f.part"), kBlock);

    Recorder progress;
    const FetchResult second =
        source.Fetch("f.bin", local / "f.part", content.size(), {}, progress.callback());
    EXPECT_EQ(second.status, FetchStatus::Ok);
    // The second call keeps that block and copies only the remaining kBlock + 7 bytes.
    EXPECT_EQ(second.resumedFrom, kBlock);
    EXPECT_EQ(progress.sum(), kBlock + 7);
    EXPECT_EQ(ReadFile(local / "f.part"), content);
}

TEST_F(FolderPublishedFilesTest, FetchRangeWritesAtTheSameOffsetsWithoutTruncating) {
    const std::string content = Pattern(kBlock + 500);
    WriteFile(publish / "f.bin", content);
    const fs::path destination = local / "f.part";
    // The destination is prefilled at full size with 'z', so any byte written outside the range,
    // or any truncation, would show.
    WriteFile(destination, std::string(content.size(), 'z'));

    Recorder progress;
    const FetchResult result =
        source.FetchRange("f.bin", destination, 100, kBlock + 10, {}, progress.callback());
    EXPECT_EQ(result.status, FetchStatus::Ok);
    EXPECT_EQ(result.resumedFrom, 0u);
    EXPECT_EQ(progress.sum(), kBlock + 10);
    std::string expected(content.size(), 'z');
    expected.replace(100, kBlock + 10, content.substr(100, kBlock + 10));
    EXPECT_EQ(ReadFile(destination), expected);

    // A zero-length range succeeds and writes nothing.
    const FetchResult empty = source.FetchRange("f.bin", destination, 3, 0, {}, {});
    EXPECT_EQ(empty.status, FetchStatus::Ok);
    EXPECT_EQ(ReadFile(destination), expected);
}

TEST_F(FolderPublishedFilesTest, FetchRangeFailures) {
    WriteFile(publish / "v/f.bin", "0123456789");
    const fs::path destination = local / "f.part";
    WriteFile(destination, std::string(16, 'z'));

    // Asks for bytes 6 to 15 of a 10-byte file. The four bytes that exist are written at offset 6
    // before the shortage is reported, giving zzzzzz6789zzzzzz.
    const FetchResult shorter = source.FetchRange("v/f.bin", destination, 6, 10, {}, {});
    EXPECT_EQ(shorter.status, FetchStatus::Failed);
    EXPECT_EQ(shorter.error, "v/f.bin at " + folder + " is shorter than the range asked for.");
    EXPECT_FALSE(shorter.localFailure);
    EXPECT_EQ(ReadFile(destination), "zzzzzz6789zzzzzz");  // what exists was written

    const fs::path absent = local / "absent.part";
    const FetchResult noDestination = source.FetchRange("v/f.bin", absent, 0, 4, {}, {});
    EXPECT_EQ(noDestination.status, FetchStatus::Failed);
    EXPECT_EQ(noDestination.error, "Cannot write " + PathForMessage(absent) + ".");
    EXPECT_TRUE(noDestination.localFailure);
    // FetchRange does not create its destination; it must already exist, as a preallocated part
    // does.
    EXPECT_FALSE(fs::exists(absent));

    const FetchResult unpublished = source.FetchRange("v/g.bin", destination, 0, 4, {}, {});
    EXPECT_EQ(unpublished.error, "Nothing is published at " + folder + "/v/g.bin.");
}

// Several threads fill disjoint ranges of one preallocated part, as the ranged downloads do.
TEST_F(FolderPublishedFilesTest, ConcurrentDisjointRangesAssembleTheFile) {
    // Eight ranges of kBlock / 2 + 3 bytes. The content is 11 bytes short of eight full ranges, so
    // the last range is range - 11 bytes long, and the ranges do not line up with copy blocks.
    const uint64_t range = kBlock / 2 + 3;
    const std::string content = Pattern(8 * range - 11, 7);
    WriteFile(publish / "f.bin", content);
    const fs::path destination = local / "f.part";
    WriteFile(destination, "");
    // Preallocated to full size, because FetchRange writes only into an existing file.
    fs::resize_file(destination, content.size());

    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the vector needs no lock.
    std::vector<FetchStatus> results(8);
    for (uint64_t i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const uint64_t offset = i * range;
            const uint64_t length = std::min<uint64_t>(range, content.size() - offset);
            results[i] = source.FetchRange("f.bin", destination, offset, length, {}, {}).status;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_THAT(results, ::testing::Each(FetchStatus::Ok));
    EXPECT_EQ(ReadFile(destination), content);
}

}  // namespace
}  // namespace Tav::Launcher

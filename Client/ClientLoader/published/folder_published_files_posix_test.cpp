#include "published/folder_published_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Testing/stuck_fifo.h"
#include "Testing/temp_dir.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// A folder opens like a file on Linux, a pipe blocks its reader and a device never ends: none of
// them is a published file. Each reads as something that exists but is not published (ReadText)
// or as nothing published (Fetch, FetchRange), at once, and leaves the destination alone.
TEST(FolderPublishedFilesPosixTest, OnlyRegularFilesArePublished) {
    TempDir publish;
    TempDir local;
    FolderPublishedFiles source(publish.path());
    const std::string folder = PathForMessage(publish.path());
    fs::create_directories(publish / "v/folder.bin");
    const Testing::StuckFifo fifo(publish / "v/fifo.bin");
    fs::create_symlink("/dev/null", publish / "v/device.bin");
    WriteFile(local / "part", "earlier");

    for (const std::string name : {"v/folder.bin", "v/fifo.bin", "v/device.bin"}) {
        SCOPED_TRACE(name);
        const PublishedText text = source.ReadText(name, {});
        EXPECT_FALSE(text.text.has_value());
        EXPECT_FALSE(text.missing);
        EXPECT_EQ(text.error, "No " + name + " is published at " + folder + ".");

        const std::string nothing = "Nothing is published at " + folder + "/" + name + ".";
        const FetchResult whole = source.Fetch(name, local / "part", 100, {}, {});
        EXPECT_EQ(whole.status, FetchStatus::Failed);
        EXPECT_EQ(whole.error, nothing);
        EXPECT_EQ(whole.resumedFrom, 0u);
        const FetchResult range = source.FetchRange(name, local / "part", 0, 4, {}, {});
        EXPECT_EQ(range.status, FetchStatus::Failed);
        EXPECT_EQ(range.error, nothing);
        EXPECT_EQ(ReadFile(local / "part"), "earlier");
    }
}

// A file whose read fails after a successful open is a read failure, not an empty file.
TEST(FolderPublishedFilesPosixTest, FailingReadsAreFailures) {
    TempDir publish;
    TempDir local;
    FolderPublishedFiles source(publish.path());
    fs::create_symlink("/proc/self/mem", publish / "mem.txt");

    const PublishedText text = source.ReadText("mem.txt", {});
    EXPECT_FALSE(text.text.has_value());
    EXPECT_FALSE(text.missing);
    EXPECT_EQ(text.error, "Cannot read mem.txt at " + PathForMessage(publish.path()) + ".");

    const FetchResult whole = source.Fetch("mem.txt", local / "part", 100, {}, {});
    EXPECT_EQ(whole.status, FetchStatus::Failed);
    EXPECT_EQ(whole.error, "Copying mem.txt failed.");
}

// Offsets near 2^64: the range's end would wrap round to the start of the file.
TEST(FolderPublishedFilesPosixTest, RangeEndingPast64BitsIsShorterThanAsked) {
    TempDir publish;
    TempDir local;
    FolderPublishedFiles source(publish.path());
    WriteFile(publish / "f.bin", "0123456789");
    WriteFile(local / "part", "zzzz");
    const FetchResult range =
        source.FetchRange("f.bin", local / "part", UINT64_MAX - 1, 4, {}, {});
    EXPECT_EQ(range.status, FetchStatus::Failed);
    EXPECT_EQ(range.error,
              "f.bin at " + PathForMessage(publish.path()) + " is shorter than the range asked for.");
    EXPECT_EQ(ReadFile(local / "part"), "zzzz");
}

}  // namespace
}  // namespace Tav::Launcher

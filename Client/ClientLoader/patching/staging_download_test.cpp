#include "patching/staging_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"
#include "formats/sha256.h"
#include "http/ranged_download.h"
#include "patching/hard_link_count.h"
#include "published/folder_published_files.h"
#include "published/testing/faulty_published_files.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::FaultyPublishedFiles;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;
using ::testing::HasSubstr;

constexpr char kVersion[] = "1.2.3.4";
// Small ranges keep ranged files small; the logic is the same at 128 MiB.
constexpr uint64_t kRange = 64 * 1024;

std::string Pattern(std::size_t size, uint32_t seed) { return Testing::NoiseBytes(size, seed); }

std::string Name(const std::string& path) { return std::string(kVersion) + "/files/" + path; }

struct ProgressSink : IEventSink {
    std::vector<Events::PatchProgress> events;
    void OnEvent(const LauncherEvent& event) override {
        events.push_back(std::get<Events::PatchProgress>(event));
    }
};

struct Outcome {
    bool complete = false;
    uint64_t connections = 0;
    uint64_t ranges = 0;
};

class StagingDownloadTest : public ::testing::Test {
protected:
    // Publishes `content` as a file of the build and lists it for fetching.
    void Publish(const std::string& path, const std::string& content) {
        WriteFile(root / "publish" / kVersion / "files" / path, content);
        manifest.push_back(ManifestEntry{path, content.size(), Sha256Digest(content)});
        toFetch.push_back(&manifest.back());
        contents[path] = content;
    }

    // A new source over the same folder, with fresh counts, as a new run of the launcher has.
    void NewRun() {
        source = std::make_shared<FaultyPublishedFiles>(
            std::make_shared<FolderPublishedFiles>(root / "publish"));
    }

    // `total` is the phase's total worked out by hand for the case: every path counts its
    // content's size, or the size of the copy its content is fetched through.
    Outcome Run(uint64_t connections, uint64_t total, std::stop_token stop = {}) {
        EventLoop loop;
        ProgressSink sink;
        // Every Add posts, so that every intermediate figure is seen.
        int64_t now = 0;
        ProgressReporter reporter(loop, sink, total, false,
                                  [&] { return now += ProgressReporter::kIntervalNs; });
        Outcome outcome;
        try {
            outcome.complete = DownloadIntoStaging(
                *source, kVersion, toFetch, copies, root / "download", root / "staging",
                connections, policy, stop, reporter, outcome.connections, outcome.ranges);
        } catch (...) {
            loop.RunDue();
            CheckProgress(sink, total);
            throw;
        }
        loop.RunDue();
        CheckProgress(sink, total);
        if (outcome.complete) {
            EXPECT_EQ(reporter.Done(), total);
        }
        return outcome;
    }

    static void CheckProgress(const ProgressSink& sink, uint64_t total) {
        for (const Events::PatchProgress& event : sink.events) {
            EXPECT_EQ(event.totalBytes, total);
            EXPECT_LE(event.doneBytes, total);
        }
    }

    void ExpectPlaced(const std::string& path) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(fs::is_regular_file(root / "staging" / path));
        EXPECT_TRUE(ReadFile(root / "staging" / path) == contents.at(path));
    }

    TempDir root;
    std::deque<ManifestEntry> manifest;  // stable addresses for toFetch
    std::vector<const ManifestEntry*> toFetch;
    std::map<std::string, std::string> contents;
    PackedCopies copies;
    RangePolicy policy{kRange};
    std::shared_ptr<FaultyPublishedFiles> source = std::make_shared<FaultyPublishedFiles>(
        std::make_shared<FolderPublishedFiles>(root / "publish"));
};

TEST_F(StagingDownloadTest, NothingToFetchStartsOneThread) {
    const Outcome outcome = Run(8, 0);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.connections, 1u);
    EXPECT_EQ(outcome.ranges, 0u);
}

TEST_F(StagingDownloadTest, IdenticalContentIsFetchedOnceAndPlacedAtEveryPath) {
    const std::string shared = Pattern(3000, 1);
    Publish("a/first.bin", shared);
    Publish("b/second.bin", Pattern(10, 2));
    Publish("c/again.bin", shared);
    Publish("empty.txt", "");

    const Outcome outcome = Run(8, 3000 + 10 + 3000);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.connections, 3u);  // three contents, never more threads than tasks
    EXPECT_EQ(outcome.ranges, 0u);
    for (const auto& [path, content] : contents) ExpectPlaced(path);
    EXPECT_EQ(source->FetchCalls(Name("a/first.bin")) + source->FetchCalls(Name("c/again.bin")), 1);
    // The staging folder holds links to the verified part, which stays for later runs.
    const fs::path part = root / "download" / (Sha256Digest(shared) + ".part");
    std::error_code error;
    EXPECT_EQ(HardLinkCount(part, error), 3u);
}

TEST_F(StagingDownloadTest, SplitsOnlyFilesLargerThanTheRangeSize) {
    struct Case {
        uint64_t rangeSize;
        uint64_t size;
        uint64_t ranges;
    } cases[] = {
        {kRange, kRange, 0},      // exactly the range size: whole
        {kRange, kRange + 1, 2},  // one byte more: two ranges
        {kRange, 3 * kRange - 5, 3},
        {0, 3 * kRange, 0},       // ranges switched off
    };
    unsigned salt = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        manifest.clear();
        toFetch.clear();
        contents.clear();
        policy.rangeSize = c.rangeSize;
        ++salt;
        Publish("f" + std::to_string(salt) + ".bin", Pattern(c.size, salt));
        NewRun();
        const Outcome outcome = Run(8, c.size);
        EXPECT_TRUE(outcome.complete);
        EXPECT_EQ(outcome.ranges, c.ranges);
        EXPECT_EQ(outcome.connections, std::max<uint64_t>(c.ranges, 1));
        ExpectPlaced(toFetch[0]->path);
    }
}

TEST_F(StagingDownloadTest, ContentWrongTwiceIsListedWhileTheOthersArePlaced) {
    Publish("z/bad.bin", Pattern(500, 1));
    Publish("a/bad.bin", Pattern(600, 2));
    Publish("once.bin", Pattern(700, 3));
    Publish("big-once.bin", Pattern(3 * kRange, 4));  // ranged: one whole retry after the hash
    Publish("big-bad.bin", Pattern(2 * kRange + 9, 5));
    Publish("good.bin", Pattern(800, 6));
    source->CorruptAlways(Name("z/bad.bin"));
    source->CorruptAlways(Name("a/bad.bin"));
    source->CorruptOnce(Name("once.bin"));
    source->CorruptOnce(Name("big-once.bin"));
    source->CorruptAlways(Name("big-bad.bin"));

    try {
        (void)Run(4, 500 + 600 + 700 + 3 * kRange + 2 * kRange + 9 + 800);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "The following files in the published build do not match their manifest:\n"
                     "a/bad.bin\nbig-bad.bin\nz/bad.bin");
    }
    EXPECT_EQ(source->FetchCalls(Name("z/bad.bin")), 2);
    EXPECT_EQ(source->FetchCalls(Name("once.bin")), 2);
    EXPECT_EQ(source->FetchCalls(Name("big-once.bin")), 1);
    EXPECT_EQ(source->FetchCalls(Name("big-bad.bin")), 1);
    ExpectPlaced("once.bin");
    ExpectPlaced("big-once.bin");
    ExpectPlaced("good.bin");
    EXPECT_FALSE(fs::exists(root / "staging/a/bad.bin"));
}

TEST_F(StagingDownloadTest, FirstFailingFetchStopsAllWorkersAndItsMessageWins) {
    Publish("held.bin", Pattern(100, 1));
    Publish("broken.bin", Pattern(100, 2));
    Publish("later-1.bin", Pattern(100, 3));
    Publish("later-2.bin", Pattern(100, 4));
    source->Hold(Name("held.bin"));  // waits until the failure stops it
    source->FailWith(Name("broken.bin"), "The server fell over.");

    std::stop_source caller;
    try {
        (void)Run(2, 400, caller.get_token());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The server fell over.");
    }
    EXPECT_FALSE(caller.stop_requested());
    EXPECT_EQ(source->FetchCalls(Name("later-1.bin")), 0);
    EXPECT_EQ(source->FetchCalls(Name("later-2.bin")), 0);
    EXPECT_FALSE(fs::exists(root / "staging/held.bin"));
}

TEST_F(StagingDownloadTest, StoppedRunLeavesPartsAndRecordsThatTheNextRunResumes) {
    const uint64_t bigSize = 12 * kRange + 321;
    Publish("big.bin", Pattern(bigSize, 1));
    // Larger than one copy block, so that a stop lands between its blocks. Its part was left
    // by an earlier whole download (no record), so it is resumed whole, not split.
    const uint64_t wholeSize = FolderPublishedFiles::kCopyBlock + 5000;
    Publish("whole.bin", Pattern(wholeSize, 2));
    Publish("small.bin", Pattern(10, 3));
    const fs::path bigPart = root / "download" / (toFetch[0]->sha256 + ".part");
    const fs::path wholePart = root / "download" / (toFetch[1]->sha256 + ".part");
    WriteFile(wholePart, contents["whole.bin"].substr(0, 1000));

    // Run 1: the fifth range fetch stops the update as it begins, while other ranges are in
    // flight: at least one range is done (the fifth starts only once one has ended) and no range
    // from the fifth on is, however the threads are scheduled.
    std::stop_source caller;
    source->StopAtCallStart(Name("big.bin"), 5, caller);
    source->StopOnCall(Name("whole.bin"), 1, caller);
    const uint64_t total = bigSize + wholeSize + 10;
    const Outcome first = Run(4, total, caller.get_token());
    EXPECT_FALSE(first.complete);
    EXPECT_EQ(first.ranges, 13u);
    ASSERT_TRUE(fs::exists(bigPart));
    ASSERT_TRUE(RecordExists(bigPart));
    uint64_t doneBefore = 0;
    std::size_t pendingBefore = 0;
    {
        const RangedDownload left(bigPart, bigSize, kRange);
        doneBefore = left.DoneBytes();
        pendingBefore = left.PendingRanges().size();
    }
    EXPECT_GT(doneBefore, 0u);
    EXPECT_GT(pendingBefore, 0u);
    const uint64_t wholeBefore = fs::file_size(wholePart);
    EXPECT_GE(wholeBefore, 1000u);

    // Run 2: only what was missing is fetched.
    NewRun();
    const Outcome second = Run(4, total);
    EXPECT_TRUE(second.complete);
    for (const auto& [path, content] : contents) ExpectPlaced(path);
    EXPECT_EQ(source->RangeCalls(Name("big.bin")), static_cast<int>(pendingBefore));
    EXPECT_EQ(source->BytesDelivered(Name("big.bin")), bigSize - doneBefore);
    EXPECT_EQ(source->BytesDelivered(Name("whole.bin")), wholeSize - wholeBefore);

    // Run 3 into a fresh staging folder: every part is verified already; nothing is fetched.
    fs::remove_all(root / "staging");
    NewRun();
    EXPECT_TRUE(Run(4, total).complete);
    EXPECT_EQ(source->TotalCalls(), 0);
    for (const auto& [path, content] : contents) ExpectPlaced(path);
}

TEST_F(StagingDownloadTest, RangesRefusedFallBackToOneWholeDownload) {
    struct Case {
        const char* what;
        bool refuseRanges;        // a server answers range requests with the whole file
        bool sourceSupportsRanges;
        uint64_t ranges;
    } cases[] = {
        {"refused per file", true, true, 4},
        {"source without ranges", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "staging");
        fs::remove_all(root / "download");
        manifest.clear();
        toFetch.clear();
        contents.clear();
        Publish("big.bin", Pattern(4 * kRange - 1, 9));
        NewRun();
        if (c.refuseRanges) source->RefuseRanges(Name("big.bin"));
        source->SetSupportsRanges(c.sourceSupportsRanges);
        const Outcome outcome = Run(3, 4 * kRange - 1);
        EXPECT_TRUE(outcome.complete);
        EXPECT_EQ(outcome.ranges, c.ranges);
        EXPECT_EQ(source->FetchCalls(Name("big.bin")), 1);
        ExpectPlaced("big.bin");
        EXPECT_FALSE(RecordExists(root / "download" / (toFetch[0]->sha256 + ".part")));
    }
}

TEST_F(StagingDownloadTest, CopiesAreFetchedInsteadOfTheFileAndUnpacked) {
    for (const CopyKind kind : {CopyKind::zipped, CopyKind::packed}) {
        SCOPED_TRACE(static_cast<int>(kind));
        fs::remove_all(root / "staging");
        fs::remove_all(root / "download");
        fs::remove_all(root / "publish");
        manifest.clear();
        toFetch.clear();
        contents.clear();
        // Compressible content, large enough to be ranged if it had no copy.
        const std::string big = std::string(3 * kRange, 'a') + Pattern(1000, 1);
        Publish("data/big.bin", big);
        Publish("data/twin.bin", big);  // same content: one copy fetched, two placements
        Publish("data/damaged.bin", Pattern(300, 2));
        Publish("plain.bin", Pattern(200, 3));

        copies = PackedCopies{kind, {}};
        const fs::path build = root / "publish" / kVersion;
        // The copy index lists copies by path, ascending.
        copies.entries.push_back(PackFile(kind, build / "files/data/big.bin",
                                          build / CopyPath(kind, "data/big.bin"), "data/big.bin"));
        // A copy that is intact itself but holds other content than the manifest's.
        WriteFile(root / "other.bin", "not what the manifest says");
        copies.entries.push_back(PackFile(kind, root / "other.bin",
                                          build / CopyPath(kind, "data/damaged.bin"),
                                          "data/damaged.bin"));
        const uint64_t bigCopy = copies.entries[0].size;
        const uint64_t damagedCopy = copies.entries[1].size;
        ASSERT_LT(bigCopy, big.size());

        NewRun();
        try {
            // The twin shares the big file's content, so it counts the big file's copy too.
            (void)Run(4, 2 * bigCopy + damagedCopy + 200);
            FAIL() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                         "The following files in the published build do not match their "
                         "manifest:\ndata/damaged.bin");
        }
        ExpectPlaced("data/big.bin");
        ExpectPlaced("data/twin.bin");
        ExpectPlaced("plain.bin");
        const std::string copyName =
            std::string(kVersion) + "/" + CopyPath(kind, "data/big.bin");
        EXPECT_EQ(source->FetchCalls(copyName), 1);
        EXPECT_EQ(source->FetchCalls(Name("data/big.bin")), 0);
        EXPECT_EQ(source->RangeCalls(Name("data/big.bin")), 0);
        EXPECT_EQ(source->FetchCalls(Name("data/damaged.bin")), 0);  // no fall back to the file
        // The copy part is gone once unpacked; the file part stays for later runs.
        EXPECT_FALSE(fs::exists(root / "download" /
                                (copies.entries[0].sha256 +
                                 std::string(TraitsOf(kind).part_suffix))));
        EXPECT_TRUE(fs::exists(root / "download" / (Sha256Digest(big) + ".part")));

        // Without the damaged file, a run completes with the twin and the copy, and its count
        // reaches exactly that total.
        fs::remove_all(root / "staging");
        fs::remove_all(root / "download");
        toFetch.erase(std::find_if(toFetch.begin(), toFetch.end(),
                                   [](const ManifestEntry* entry) { return entry->path == "data/damaged.bin"; }));
        copies.entries.pop_back();
        NewRun();
        EXPECT_TRUE(Run(4, 2 * bigCopy + 200).complete);
        ExpectPlaced("data/big.bin");
        ExpectPlaced("data/twin.bin");
        EXPECT_EQ(source->FetchCalls(copyName), 1);
    }
}

// A source that starts a resumed file again from byte 0 (as an HTTP server answering the
// resumed request with 200 does) and reports every range twice (as a failover source retrying it
// on another server does): the progress never passes the total and ends exactly on it.
class RestartingPublishedFiles final : public IPublishedFiles {
public:
    explicit RestartingPublishedFiles(std::shared_ptr<IPublishedFiles> inner) : inner_(std::move(inner)) {}
    std::string Location() const override { return inner_->Location(); }
    PublishedText ReadText(std::string_view name, std::stop_token stop) override {
        return inner_->ReadText(name, stop);
    }
    FetchResult Fetch(std::string_view name, const fs::path& destination, uint64_t size, std::stop_token stop,
                      const FetchProgress& progress) override {
        std::error_code ignored;
        fs::remove(destination, ignored);
        return inner_->Fetch(name, destination, size, stop, progress);
    }
    bool SupportsRanges() const override { return true; }
    FetchResult FetchRange(std::string_view name, const fs::path& destination, uint64_t offset, uint64_t length,
                           std::stop_token stop, const FetchProgress& progress) override {
        (void)inner_->FetchRange(name, destination, offset, length, stop, progress);
        return inner_->FetchRange(name, destination, offset, length, stop, progress);
    }

private:
    std::shared_ptr<IPublishedFiles> inner_;
};

TEST_F(StagingDownloadTest, ASourceThatRestartsOrRepeatsNeverCountsABytePastTheTotal) {
    Publish("resumed.bin", Pattern(3000, 1));
    Publish("ranged.bin", Pattern(3 * kRange + 7, 2));
    WriteFile(root / "download" / (toFetch[0]->sha256 + ".part"), contents["resumed.bin"].substr(0, 1000));
    EventLoop loop;
    ProgressSink sink;
    int64_t now = 0;
    const uint64_t total = 3000 + 3 * kRange + 7;
    ProgressReporter reporter(loop, sink, total, false, [&] { return now += ProgressReporter::kIntervalNs; });
    RestartingPublishedFiles restarting(std::make_shared<FolderPublishedFiles>(root / "publish"));
    uint64_t connections = 0;
    uint64_t ranges = 0;
    EXPECT_TRUE(DownloadIntoStaging(restarting, kVersion, toFetch, copies, root / "download", root / "staging", 1,
                                    policy, {}, reporter, connections, ranges));
    loop.RunDue();
    EXPECT_EQ(ranges, 4u);
    ASSERT_FALSE(sink.events.empty());
    CheckProgress(sink, total);
    EXPECT_EQ(reporter.Done(), total);
    ExpectPlaced("resumed.bin");
    ExpectPlaced("ranged.bin");
}

TEST(LinkOrCopyTest, LinksAndReplacesAnExistingTarget) {
    TempDir root;
    WriteFile(root / "download/x.part", "content");
    LinkOrCopy(root / "download/x.part", root / "staging/deep/x.bin");
    std::error_code error;
    EXPECT_EQ(HardLinkCount(root / "download/x.part", error), 2u);

    WriteFile(root / "staging/y.bin", "old");
    LinkOrCopy(root / "download/x.part", root / "staging/y.bin");
    EXPECT_EQ(ReadFile(root / "staging/y.bin"), "content");

    WriteFile(root / "blocker", "");
    EXPECT_THAT([&] { LinkOrCopy(root / "download/x.part", root / "blocker/z.bin"); },
                ::testing::ThrowsMessage<std::filesystem::filesystem_error>(
                    HasSubstr("create_directories")));
}

}  // namespace
}  // namespace Tav::Launcher

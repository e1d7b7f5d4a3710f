/*
 * Checks PublishBuild on any file system by building a sample folder in a temporary directory,
 * publishing it, and reading the version folder back. Each manifest entry, copy and block index is
 * compared by size and SHA-256 against the source bytes. Other cases cover a missing build, an
 * existing version with and without `replace`, folders inside one another, a failure partway
 * through, and an empty build. SampleBuild and MakeBuild create the input, Options fills
 * PublishOptions, and Names lists the direct entries of a folder so a test can assert exactly what
 * was published.
 */
#include "publisher/publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "Testing/error_text.h"
#include "Testing/temp_dir.h"
#include "core/text.h"
#include "formats/block_index.h"
#include "formats/file_hash.h"
#include "formats/input_file.h"
#include "formats/manifest.h"
#include "formats/sha256.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

const BuildVersion kVersion{1, 2, 3, 4};

// The same seed always gives the same bytes. These bytes are noise that does not compress, so such
// a file is expected to get no copy.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// A small build with what matters: nested folders, an empty file, a UTF-8 name, files that
// compress well and one that does not.
std::map<std::string, std::string> SampleBuild() {
    // 5000 lines that repeat only 97 numbers compress well, so files built from this text are
    // expected to get a copy that is kept.
    std::string text;
    for (int i = 0; i < 5000; ++i) {
        text += "line " + std::to_string(i % 97) + " of the game's data\n";
    }
    // The std::map keys are the manifest paths as UTF-8 with '/' separators. Tests compare them
    // directly with ManifestEntry::path and with the set of files that have copies.
    return {
        {"Halvoria.exe", text + "exe"},
        {"data/empty.bin", ""},
        {"data/maps/donn\xC3\xA9" "es.dat", text},
        {"data/noise.bin", RandomBytes(300000, 5)},
        {"data/tiny.txt", "x"},
        {".hidden", "dot file"},
    };
}

// Writes each name through PathFromUtf8 so that a UTF-8 name gives the same file on Windows and
// Linux.
void MakeBuild(const fs::path& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        // A name that is not UTF-8 can only be made from its raw bytes (Linux file names are bytes).
        WriteFile(folder / (IsValidUtf8(name) ? PathFromUtf8(name) : fs::path(name)), content);
    }
}

// Lists only the top level, without recursing. Tests use it to catch stray staging or replaced
// folders left beside the version.
std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// `threads` stays 0 (one per core) unless a test sets it. `replace` must be true wherever a test
// publishes the same version twice.
PublishOptions Options(const fs::path& build, const fs::path& location, std::optional<CopyKind> copies = {},
                       bool replace = false) {
    PublishOptions options;
    options.build_folder = build;
    options.publish_location = location;
    options.version = kVersion;
    options.copies = copies;
    options.replace = replace;
    return options;
}

using Testing::ErrorText;

TEST(PublisherTest, PublishesFilesAndManifest) {
    TempDir dir;
    const auto files = SampleBuild();
    MakeBuild(dir / "build", files);
    std::vector<PublishProgress> reports;
    PublishOptions options = Options(dir / "build", dir / "pub");
    // More than one worker, so slots filled out of order must still give a manifest in sorted
    // order.
    options.threads = 3;
    options.progress = [&reports](const PublishProgress& progress) { reports.push_back(progress); };
    const PublishResult result = PublishBuild(options);

    EXPECT_EQ(result.version_folder, dir / "pub/1.2.3.4");
    EXPECT_EQ(result.files, files.size());
    EXPECT_EQ(result.copies, 0u);
    // A missing ".publishing-" or ".replaced-" folder shows that staging was renamed away and not
    // left behind.
    EXPECT_EQ(Names(dir / "pub"), std::set<std::string>{"1.2.3.4"});
    // Without copies and with the default threshold, nothing but "files" and the manifest may
    // appear. This needs every sample file to stay below kBlockIndexMinFileSize.
    EXPECT_EQ(Names(dir / "pub/1.2.3.4"), (std::set<std::string>{"files", "manifest.txt"}));
    const auto manifest = ParseManifest(ReadFile(dir / "pub/1.2.3.4/manifest.txt"));
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->size(), files.size());
    for (const ManifestEntry& entry : *manifest) {
        ASSERT_TRUE(files.contains(entry.path)) << entry.path;
        const std::string& content = files.at(entry.path);
        EXPECT_EQ(entry.size, content.size());
        EXPECT_EQ(entry.sha256, Sha256Digest(content));
        EXPECT_EQ(ReadFile(dir / "pub/1.2.3.4/files" / PathFromUtf8(entry.path)), content);
    }
    // Progress is reported once per file. The last report must account for every byte counted in
    // the constructor's total.
    ASSERT_EQ(reports.size(), files.size());
    EXPECT_EQ(reports.back().files_done, files.size());
    EXPECT_EQ(reports.back().bytes_done, reports.back().bytes_total);
    EXPECT_EQ(reports.back().bytes_total, result.bytes);
}

// The promise of copies: every one of them unpacks, through the launcher's own path, to the very
// bytes of its file.
TEST(PublisherTest, CopiesUnpackToTheirFiles) {
    TempDir dir;
    const auto files = SampleBuild();
    MakeBuild(dir / "build", files);
    // Both kinds publish into the same version folder, which is why Options is given replace=true.
    for (CopyKind kind : {CopyKind::zipped, CopyKind::packed}) {
        SCOPED_TRACE(std::string(TraitsOf(kind).index_file));
        PublishOptions options = Options(dir / "build", dir / "pub", kind, true);
        options.threads = 4;
        const PublishResult result = PublishBuild(options);
        const fs::path version = result.version_folder;

        const auto manifest = ParseManifest(ReadFile(version / "manifest.txt"));
        const auto index = ParseCopyIndex(kind, ReadFile(version / std::string(TraitsOf(kind).index_file)));
        ASSERT_TRUE(manifest);
        ASSERT_TRUE(index);
        EXPECT_EQ(result.copies, index->size());
        std::set<std::string> with_copy;
        for (const ManifestEntry& copy : *index) {
            const ManifestEntry* file = FindEntry(*manifest, copy.path);
            ASSERT_NE(file, nullptr) << copy.path;
            const fs::path copy_file = version / PathFromUtf8(CopyPath(kind, copy.path));
            EXPECT_EQ(copy.size, fs::file_size(copy_file));
            EXPECT_EQ(copy.sha256, HashFile(copy_file));
            // A copy that is not smaller than its file is removed by Publish, so every listed copy
            // must be smaller.
            EXPECT_LT(copy.size, file->size);
            const fs::path unpacked = dir / "unpacked" / PathFromUtf8(copy.path);
            // The launcher's unpack path is given the manifest size and digest, so it must
            // reproduce those exact bytes to succeed.
            ASSERT_TRUE(UnpackCopy(kind, copy_file, unpacked, file->size, file->sha256)) << copy.path;
            EXPECT_EQ(ReadFile(unpacked), files.at(copy.path));
            with_copy.insert(copy.path);
        }
        // Text compresses; noise, one byte and nothing do not, and get no copy.
        EXPECT_EQ(with_copy, (std::set<std::string>{"Halvoria.exe", "data/maps/donn\xC3\xA9" "es.dat"}));
        fs::remove_all(dir / "unpacked");
    }
}

// Files from the threshold up get a block index, listed with its size and digest, that describes
// exactly the published file; the rest of the folder is what a launcher has always read.
TEST(PublisherTest, LargeFilesGetBlockIndexesBesideTheUsualFolder) {
    TempDir dir;
    const auto files = SampleBuild();
    MakeBuild(dir / "build", files);
    PublishOptions options = Options(dir / "build", dir / "pub", CopyKind::zipped);
    options.threads = 3;
    // The test `size >= block_index_min_size` includes equality: 300000 >= 300000 indexes
    // noise.bin. The text files (about 5000 lines of under 40 bytes) fall below it.
    options.block_index_min_size = 300000;  // data/noise.bin has exactly this size; the rest are smaller
    const PublishResult result = PublishBuild(options);
    const fs::path version = result.version_folder;

    EXPECT_EQ(result.block_indexes, 1u);
    // "zipped" and "zipped.txt" come from the copies option. The two block folders and two lists
    // appear only because one file reached the threshold.
    EXPECT_EQ(Names(version), (std::set<std::string>{"blocks", "blocks.txt", "coarse-blocks", "coarse-blocks.txt",
                                                     "files", "manifest.txt", "zipped", "zipped.txt"}));
    const auto manifest = ParseManifest(ReadFile(version / "manifest.txt"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->size(), files.size());
    const auto list = ParseBlockList(ReadFile(version / "blocks.txt"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const ManifestEntry& listed = list->front();
    EXPECT_EQ(listed.path, "data/noise.bin");
    const fs::path index_file = version / "blocks/data/noise.bin.blocks";
    EXPECT_EQ(listed.size, fs::file_size(index_file));
    EXPECT_EQ(listed.sha256, HashFile(index_file));

    const auto index = ParseBlockIndex(ReadFile(index_file));
    ASSERT_TRUE(index);
    const ManifestEntry* file = FindEntry(*manifest, "data/noise.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(index->sha256, file->sha256);
    EXPECT_EQ(index->file_size, file->size);
    EXPECT_EQ(index->block_size, kDefaultBlockSize);
    // Against the same bytes installed, every block is found in place: nothing to fetch.
    InputFile installed(dir / "build/data/noise.bin");
    // Against identical bytes, the plan is a single piece taken from the old file, covering offset
    // 0 through the whole size.
    EXPECT_EQ(PlanPieces(*index, installed),
              (std::vector<FilePiece>{{FilePiece::Source::old_file, 0, file->size, 0}}));

    // The coarse level: the same file in 64 KiB blocks, listed the same way in its own list.
    const auto coarse_list = ParseBlockList(ReadFile(version / "coarse-blocks.txt"), kCoarseListHeader);
    ASSERT_TRUE(coarse_list);
    ASSERT_EQ(coarse_list->size(), 1u);
    EXPECT_EQ(coarse_list->front().path, "data/noise.bin");
    const fs::path coarse_file = version / "coarse-blocks/data/noise.bin.blocks";
    EXPECT_EQ(coarse_list->front().size, fs::file_size(coarse_file));
    EXPECT_EQ(coarse_list->front().sha256, HashFile(coarse_file));
    const auto coarse = ParseBlockIndex(ReadFile(coarse_file));
    ASSERT_TRUE(coarse);
    EXPECT_EQ(coarse->sha256, file->sha256);
    EXPECT_EQ(coarse->block_size, kCoarseBlockSize);
    // This is a ceiling division. With 65536-byte blocks, 300000 bytes need (300000 + 65535) /
    // 65536 = 5 blocks, and the last one is partial.
    EXPECT_EQ(coarse->BlockCount(), (file->size + kCoarseBlockSize - 1) / kCoarseBlockSize);
}

// The target does not exist and the folders do not nest, so the refusal comes from ListBuild's
// folder check.
TEST(PublisherTest, RefusesAMissingBuild) {
    TempDir dir;
    EXPECT_THAT(ErrorText([&] { (void)PublishBuild(Options(dir / "missing", dir / "pub")); }),
                testing::HasSubstr("is not a folder"));
}

TEST(PublisherTest, ExistingVersionIsKeptUnlessReplaced) {
    TempDir dir;
    WriteFile(dir / "build/new.txt", "new");
    WriteFile(dir / "pub/1.2.3.4/old.txt", "old");
    // The first check in PublishBuild refuses before staging is created. The old file is therefore
    // untouched, as checked below.
    EXPECT_EQ(ErrorText([&] { (void)PublishBuild(Options(dir / "build", dir / "pub")); }),
              "cannot publish: version 1.2.3.4 already exists at \"" + PathForMessage(dir / "pub/1.2.3.4") + "\"");
    EXPECT_EQ(ReadFile(dir / "pub/1.2.3.4/old.txt"), "old");

    PublishOptions options = Options(dir / "build", dir / "pub");
    options.replace = true;
    (void)PublishBuild(options);
    EXPECT_FALSE(fs::exists(dir / "pub/1.2.3.4/old.txt"));
    EXPECT_EQ(ReadFile(dir / "pub/1.2.3.4/files/new.txt"), "new");
    EXPECT_EQ(Names(dir / "pub"), std::set<std::string>{"1.2.3.4"});
}

TEST(PublisherTest, RefusesFoldersInsideOneAnother) {
    TempDir dir;
    WriteFile(dir / "build/a.txt", "a");
    // Publishing into the build would publish the version folder into itself next time; replacing
    // a version that holds the build would delete the build.
    EXPECT_THAT(ErrorText([&] { (void)PublishBuild(Options(dir / "build", dir / "build/pub")); }),
                testing::HasSubstr("lie inside one another"));
    WriteFile(dir / "pub/1.2.3.4/files/a.txt", "a");
    PublishOptions options = Options(dir / "pub/1.2.3.4/files", dir / "pub");
    options.replace = true;
    // Here the build lies inside the version being replaced. The refusal happens before anything
    // is renamed, so a.txt survives.
    EXPECT_THAT(ErrorText([&] { (void)PublishBuild(options); }), testing::HasSubstr("lie inside one another"));
    EXPECT_EQ(ReadFile(dir / "pub/1.2.3.4/files/a.txt"), "a");
}

// The progress callback throws once the second file is done. The worker records the exception, the
// other workers stop, and Run rethrows it. The catch in PublishBuild then removes staging before
// the old version was ever moved aside.
TEST(PublisherTest, FailureMidwayRemovesTheUnfinishedFolder) {
    TempDir dir;
    MakeBuild(dir / "build", SampleBuild());
    WriteFile(dir / "pub/1.2.3.4/old.txt", "old");
    PublishOptions options = Options(dir / "build", dir / "pub", CopyKind::zipped, true);
    options.progress = [](const PublishProgress& progress) {
        if (progress.files_done == 2) {
            throw std::runtime_error("interrupted");
        }
    };
    // The callback's own exception passes through unchanged, without the "cannot publish: " prefix
    // that only Refuse adds.
    EXPECT_EQ(ErrorText([&] { (void)PublishBuild(options); }), "interrupted");
    // Only the old version remains: the staging folder was removed and no ".replaced-" folder was
    // made.
    EXPECT_EQ(Names(dir / "pub"), std::set<std::string>{"1.2.3.4"});
    EXPECT_EQ(ReadFile(dir / "pub/1.2.3.4/old.txt"), "old");
}

TEST(PublisherTest, EmptyBuild) {
    TempDir dir;
    fs::create_directories(dir / "build");
    // No jobs still starts one worker, since the thread count has a minimum of 1, and that worker
    // returns at once.
    const PublishResult result = PublishBuild(Options(dir / "build", dir / "pub", CopyKind::packed));
    EXPECT_EQ(result.files, 0u);
    // An empty manifest is only its header line. The copy index is written whenever copies are
    // requested, even with no copies, while the block lists are skipped.
    EXPECT_EQ(ReadFile(dir / "pub/1.2.3.4/manifest.txt"), "tav-manifest 1\n");
    EXPECT_EQ(ReadFile(dir / "pub/1.2.3.4/packed.txt"), "tav-packed 1\n");
}

}  // namespace
}  // namespace Tav::Launcher

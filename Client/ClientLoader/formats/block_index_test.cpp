#include "formats/block_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "Testing/error_text.h"
#include "Testing/noise_bytes.h"
#include "Testing/seed_corpus.h"
#include "Testing/source_path.h"
#include "Testing/temp_dir.h"
#include "formats/sha256.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::NoiseBytes;
using Testing::TempDir;
using Testing::WriteFile;

// The index of `content`, made the way publishing makes it: from a file on disk, streamed.
std::string IndexOf(const TempDir& dir, const std::string& content, uint32_t block_size,
                    uint32_t strong_size = kDefaultStrongSize) {
    const fs::path file = dir / "indexed.bin";
    WriteFile(file, content);
    InputFile in(file);
    std::string bytes;
    MakeBlockIndex(in, "indexed.bin", Sha256Digest(content), block_size, strong_size,
                   [&bytes](std::string_view part) { bytes += part; });
    return bytes;
}

std::string Edited(std::string text, size_t at, const std::string& with) {
    text.replace(at, with.size(), with);
    return text;
}

std::string Inserted(std::string text, size_t at, const std::string& what) {
    text.insert(at, what);
    return text;
}

std::string Erased(std::string text, size_t at, size_t count) {
    text.erase(at, count);
    return text;
}

// `text` with four bytes from `at` changed by +1, -1, -1, +1: both halves of the weak checksum of
// every window holding all four stay the same (the byte sum, and the weighted sum, whose weights
// fall by one a byte), while the content and so its strong hash differ. The bytes must lie in
// [1, 254].
std::string WeakTwin(std::string text, size_t at) {
    const int change[] = {1, -1, -1, 1};
    for (size_t i = 0; i < 4; ++i) {
        text[at + i] = static_cast<char>(static_cast<uint8_t>(text[at + i]) + change[i]);
    }
    return text;
}

// Bytes in [1, 254], so that WeakTwin may change any of them.
std::string MiddleBytes(size_t count, uint32_t seed) {
    std::string text = NoiseBytes(count, seed);
    for (char& c : text) {
        c = static_cast<char>(1 + static_cast<uint8_t>(c) % 254);
    }
    return text;
}

struct MatchCase {
    const char* name;
    std::string old_content;
    std::string new_content;
    uint32_t block_size;
    uint64_t most_fetched;   // the bytes a good match fetches at most
    uint64_t least_fetched;  // and at least (what is really new)
};

std::vector<MatchCase> MatchCases() {
    const std::string base = NoiseBytes(40000, 1);
    // Larger than the matcher's 1 MiB read buffer, so matches continue across its refills.
    const std::string large = NoiseBytes(3 * 1048576 + 123, 2);
    const std::string twins_old = MiddleBytes(40 * 256, 14);
    std::string twins_new = twins_old;
    for (size_t block = 0; block < 40; ++block) {
        twins_new = WeakTwin(twins_new, block * 256 + 100);
    }
    return {
        // 10 bytes inside one block (or across the boundary of two).
        {"edit", base, Edited(base, 12345, NoiseBytes(10, 3)), 256, 2 * 256, 10},
        // Everything after the insertion moves by 1000 bytes and is still found.
        {"insertion", base, Inserted(base, 20001, NoiseBytes(1000, 4)), 256, 1000 + 2 * 256, 1000},
        {"deletion", base, Erased(base, 15000, 777), 256, 2 * 256, 0},
        {"appended tail", base, base + NoiseBytes(3000, 5), 256, 3000 + 256, 3000},
        {"entirely new", base, NoiseBytes(40000, 6), 256, 40000, 40000},
        {"new file, nothing installed", "", base, 256, 40000, 40000},
        {"one repeated byte", std::string(10000, 'z'), std::string(12345, 'z'), 256, 0, 0},
        // Every block of the new file has the weak checksum of a window of the old one, but other
        // bytes: taking a block on its weak checksum alone would assemble the old bytes.
        {"weak checksums collide, strong hashes differ", twins_old, twins_new, 256, 40 * 256, 40 * 256},
        // Zero padding, and what a power cut leaves: a file of zeros. Thousands of blocks of the
        // same content are placed at once, and a long run of content already placed is rolled
        // over as fast as anything else.
        {"zero padding against a zero-filled file", std::string(2 * 1048576, '\0'),
         NoiseBytes(100000, 12) + std::string(1048576, '\0') + NoiseBytes(100000, 13), kDefaultBlockSize,
         200000 + 2 * kDefaultBlockSize, 200000},
        // The shorter last block is indexed as if padded with zeros, so it is found only at the old
        // file's end: here it is fetched.
        {"shrunk to its start", base, base.substr(0, 9000), 256, 9000 % 256, 0},
        {"large file, insertion", large, Inserted(large, 1500000, NoiseBytes(5000, 7)), kDefaultBlockSize,
         5000 + 2 * kDefaultBlockSize, 5000},
        // The matcher's buffer is then two blocks, not its usual 1 MiB.
        {"largest blocks, insertion", large, Inserted(large, 1500000, NoiseBytes(5000, 7)), kMaxBlockSize,
         5000 + 2 * uint64_t{kMaxBlockSize}, 5000},
    };
}

// The plan of each case, assembled from the old file and the published bytes, must give the new
// file exactly, and fetch no more than what its change touched.
TEST(BlockIndexTest, MatchingAssemblesTheNewFileAndFetchesOnlyWhatChanged) {
    TempDir dir;
    for (const MatchCase& test : MatchCases()) {
        SCOPED_TRACE(test.name);
        const auto index = ParseBlockIndex(IndexOf(dir, test.new_content, test.block_size));
        ASSERT_TRUE(index);
        const fs::path old_path = dir / "old.bin";
        WriteFile(old_path, test.old_content);
        InputFile old_file(old_path);
        const std::vector<FilePiece> pieces = PlanPieces(*index, old_file).value();

        std::string assembled;
        uint64_t fetched = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const FilePiece& piece = pieces[i];
            ASSERT_EQ(piece.offset, assembled.size()) << "piece " << i << " leaves a gap or overlaps";
            ASSERT_GT(piece.length, 0u);
            if (piece.source == FilePiece::Source::fetch) {
                if (i > 0) {
                    EXPECT_NE(pieces[i - 1].source, FilePiece::Source::fetch) << "neighbouring ranges not merged";
                }
                fetched += piece.length;
                assembled += test.new_content.substr(piece.offset, piece.length);
            } else {
                ASSERT_LE(piece.old_offset + piece.length, test.old_content.size());
                assembled += test.old_content.substr(piece.old_offset, piece.length);
            }
        }
        EXPECT_EQ(assembled.size(), test.new_content.size());
        EXPECT_EQ(Sha256Digest(assembled), Sha256Digest(test.new_content));
        EXPECT_LE(fetched, test.most_fetched);
        EXPECT_GE(fetched, test.least_fetched);
    }
}

// Only the wanted blocks are looked for; the others come back fetched whatever their records hold,
// so records never fetched may stay zero. Here the new file is the old one moved by 100 bytes.
TEST(BlockIndexTest, MatchingLooksOnlyForTheWantedBlocks) {
    TempDir dir;
    const std::string content = NoiseBytes(10 * 256, 21);
    auto index = ParseBlockIndex(IndexOf(dir, content, 256));
    ASSERT_TRUE(index);
    std::vector<bool> wanted(10, false);
    wanted[2] = wanted[3] = wanted[7] = true;
    for (size_t block = 0; block < 10; ++block) {
        if (!wanted[block]) {
            index->weak[block] = 0;
            std::fill_n(index->strong.begin() + static_cast<std::ptrdiff_t>(block * 8), 8, uint8_t{0});
        }
    }
    WriteFile(dir / "old.bin", NoiseBytes(100, 22) + content);
    InputFile old_file(dir / "old.bin");
    using S = FilePiece::Source;
    const std::vector<FilePiece> expected = {{S::fetch, 0, 512, 0},
                                             {S::old_file, 512, 512, 612},
                                             {S::fetch, 1024, 768, 0},
                                             {S::old_file, 1792, 256, 1892},
                                             {S::fetch, 2048, 512, 0}};
    EXPECT_EQ(PlanPieces(*index, old_file, &wanted), expected);

    // The same with the wanted records alone, each with its block's number.
    BlockIndex sparse = *index;
    sparse.weak.clear();
    sparse.strong.clear();
    for (const size_t block : {2, 3, 7}) {
        sparse.weak.push_back(index->weak[block]);
        sparse.strong.insert(sparse.strong.end(), index->strong.begin() + static_cast<std::ptrdiff_t>(block * 8),
                             index->strong.begin() + static_cast<std::ptrdiff_t>(block * 8 + 8));
        sparse.numbers.push_back(block);
    }
    InputFile again(dir / "old.bin");
    EXPECT_EQ(PlanPieces(sparse, again), expected);
}

// With ranges of the old file, blocks are found only at offsets inside them, whatever lies outside;
// the parts passed over are not read, but still counted as gone by (a progress bar ends full).
TEST(BlockIndexTest, MatchingWithRangesLooksOnlyInsideThem) {
    TempDir dir;
    const std::string content = NoiseBytes(4 * 256, 23);
    const auto index = ParseBlockIndex(IndexOf(dir, content, 256));
    ASSERT_TRUE(index);
    // The old file holds the new one twice: at 100, and again at 2000 in reverse block order.
    const auto block = [&](size_t i) { return content.substr(i * 256, 256); };
    const std::string old = NoiseBytes(100, 24) + content + NoiseBytes(876, 25) + block(3) + block(2) + block(1) + block(0);
    WriteFile(dir / "old.bin", old);
    using S = FilePiece::Source;
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        std::vector<FilePiece> expected;
    };
    const std::vector<Case> cases = {
        {"everything", {{0, UINT64_MAX}}, {{S::old_file, 0, 1024, 100}}},
        // Block 1 of the second copy (at 2512) lies between the ranges.
        {"the second copy in part", {{1500, 1000}, {2700, 600}},
         {{S::old_file, 0, 256, 2768}, {S::fetch, 256, 256, 0}, {S::old_file, 512, 256, 2256},
          {S::old_file, 768, 256, 2000}}},
        // A range holds offsets: the window at its last one may reach past its end.
        {"one offset, and a range past the end", {{100, 1}, {5000, 10}},
         {{S::old_file, 0, 256, 100}, {S::fetch, 256, 768, 0}}},
        {"none", {}, {{S::fetch, 0, 1024, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFile old_file(dir / "old.bin");
        uint64_t counted = 0;
        EXPECT_EQ(PlanPieces(*index, old_file, nullptr, {}, [&](uint64_t n) { counted += n; }, &c.ranges), c.expected);
        EXPECT_LE(counted, old.size());
    }
}

// A file crafted so that every window of the installed file has a block's weak checksum but none
// its strong hash would cost a strong hash per byte; matching gives up instead, and the file is
// then fetched whole. Here the installed file is zeros (weak checksum 0 at every offset) and every
// block of the new one is a different content with weak checksum 0.
TEST(BlockIndexTest, MatchingGivesUpOnAFileWhoseWeakChecksumsCollideEverywhere) {
    TempDir dir;
    // Sixteen times 16 with one 16 moved from byte 2048 to byte 0: both sums are 0 mod 65536
    // (a byte sum of 65536; weights adding up to a multiple of 65536). WeakTwin then makes
    // thousands of different blocks with the same checksum.
    std::string zero_weak(kDefaultBlockSize, '\x10');
    zero_weak[0] = '\x20';
    zero_weak[2048] = '\0';
    ASSERT_EQ(WeakChecksum(std::span(reinterpret_cast<const uint8_t*>(zero_weak.data()), zero_weak.size()),
                           kDefaultBlockSize),
              0u);
    std::string content;
    for (size_t block = 0; block < 2000; ++block) {
        content += WeakTwin(zero_weak, 4 + block);
    }
    const auto index = ParseBlockIndex(IndexOf(dir, content, kDefaultBlockSize));
    ASSERT_TRUE(index);
    ASSERT_EQ(std::count(index->weak.begin(), index->weak.end(), 0u), 2000);
    WriteFile(dir / "old.bin", std::string(4 * 1048576, '\0'));
    InputFile old_file(dir / "old.bin");
    EXPECT_EQ(PlanPieces(*index, old_file), std::nullopt);
}

// A stop ends matching long before it could have read the file.
TEST(BlockIndexTest, MatchingEndsOnAStop) {
    TempDir dir;
    const std::string content = NoiseBytes(262144, 15);
    const auto index = ParseBlockIndex(IndexOf(dir, content, kDefaultBlockSize));
    ASSERT_TRUE(index);
    WriteFile(dir / "old.bin", std::string(8 * 1048576, 'q'));
    std::stop_source stop;
    std::optional<std::vector<FilePiece>> planned{std::vector<FilePiece>{}};
    std::thread matcher([&] {
        InputFile old_file(dir / "old.bin");
        planned = PlanPieces(*index, old_file, nullptr, stop.get_token());
    });
    stop.request_stop();
    matcher.join();
    EXPECT_EQ(planned, std::nullopt);
}

// A launcher fetches a fine index's start only, to learn where its records lie.
TEST(BlockIndexTest, HeaderParsesFromAnyStartThatHoldsIt) {
    TempDir dir;
    const std::string bytes = IndexOf(dir, NoiseBytes(1000, 23), 64);
    const size_t line = bytes.find('\n', kBlockIndexHeader.size()) + 1;
    EXPECT_LE(line, kMaxBlockIndexHeader);
    for (const size_t length : {line, line + 5, bytes.size(), size_t{kMaxBlockIndexHeader}}) {
        const auto header = ParseBlockIndexHeader(std::string_view(bytes).substr(0, length));
        ASSERT_TRUE(header) << length;
        EXPECT_EQ(header->size, line);
        EXPECT_EQ(header->index.file_size, 1000u);
        EXPECT_EQ(header->index.block_size, 64u);
        EXPECT_TRUE(header->index.weak.empty());
    }
    EXPECT_FALSE(ParseBlockIndexHeader(std::string_view(bytes).substr(0, line - 1)));
    // The longest header a valid index can have still fits in what a launcher fetches.
    const std::string longest = std::string(kBlockIndexHeader) + std::string(64, 'a') + " 18446744073709551615 " +
                                std::to_string(kMaxBlockSize) + " 32\n";
    EXPECT_LE(longest.size(), kMaxBlockIndexHeader);
    EXPECT_TRUE(ParseBlockIndexHeader(longest));
}

TEST(BlockIndexTest, EmptyFileHasAnIndexWithoutBlocksAndNoPieces) {
    TempDir dir;
    const auto index = ParseBlockIndex(IndexOf(dir, "", 4096));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->BlockCount(), 0u);
    EXPECT_EQ(index->sha256, Sha256Digest(std::string()));
    WriteFile(dir / "old.bin", "old");
    InputFile old_file(dir / "old.bin");
    EXPECT_EQ(PlanPieces(*index, old_file), std::vector<FilePiece>{});
}

// The rolling update must agree with a checksum taken afresh at every offset, also where the
// weighted sum wraps (large blocks of high bytes).
TEST(BlockIndexTest, RollingChecksumMatchesAFreshOneAtEveryOffset) {
    const std::string text = NoiseBytes(70000, 9) + std::string(70000, '\xFF');
    for (uint32_t block_size : {64u, 65536u}) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        const uint32_t first = WeakChecksum(std::span(bytes, block_size), block_size);
        uint32_t sum = first & 0xFFFF;
        uint32_t weighted = first >> 16;
        for (size_t at = 1; at + block_size <= text.size(); ++at) {
            sum = (sum - bytes[at - 1] + bytes[at - 1 + block_size]) & 0xFFFF;
            weighted = (weighted - block_size * bytes[at - 1] + sum) & 0xFFFF;
            if (at % 997 == 0 || at + block_size == text.size()) {
                ASSERT_EQ(sum | (weighted << 16), WeakChecksum(std::span(bytes + at, block_size), block_size))
                    << "block " << block_size << " offset " << at;
            }
        }
    }
}

TEST(BlockIndexTest, WrittenIndexParsesBackToTheSameBytes) {
    TempDir dir;
    const std::string content = NoiseBytes(10000, 11);
    const std::string bytes = IndexOf(dir, content, 1000, 16);
    const auto index = ParseBlockIndex(bytes);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->sha256, Sha256Digest(content));
    EXPECT_EQ(index->file_size, 10000u);
    EXPECT_EQ(index->block_size, 1000u);
    EXPECT_EQ(index->strong_size, 16u);
    EXPECT_EQ(index->BlockCount(), 10u);
    EXPECT_EQ(bytes.size(), kBlockIndexHeader.size() + 64 + std::string(" 10000 1000 16\n").size() + 10 * 20);
    EXPECT_EQ(WriteBlockIndex(*index), bytes);
}

// Every rule of the format, each broken once in an otherwise valid index of 3 blocks.
TEST(BlockIndexTest, ParserRejectsEveryBrokenRule) {
    const std::string digest = Sha256Digest(std::string("x"));
    const std::string records(3 * 12, 'r');
    auto index = [&](std::string_view line, std::string_view body) {
        return std::string(kBlockIndexHeader) + std::string(line) + std::string(body);
    };
    const std::string valid_line = digest + " 180 64 8\n";
    ASSERT_TRUE(ParseBlockIndex(index(valid_line, records)));
    ASSERT_TRUE(ParseBlockIndex(index(digest + " 0 64 8\n", "")));

    const std::vector<std::pair<const char*, std::string>> broken = {
        {"another version", "tav-block-index 2\n" + valid_line + records},
        {"header with CR", "tav-block-index 1\r\n" + valid_line + records},
        {"uppercase digest", index("A" + digest.substr(1) + " 180 64 8\n", records)},
        {"short digest", index(digest.substr(1) + " 180 64 8\n", records)},
        {"leading zero", index(digest + " 0180 64 8\n", records)},
        {"plus sign", index(digest + " +180 64 8\n", records)},
        {"two blanks", index(digest + "  180 64 8\n", records)},
        {"missing field", index(digest + " 180 64\n", records)},
        {"extra field", index(digest + " 180 64 8 1\n", records)},
        {"size beyond 64 bits", index(digest + " 18446744073709551616 64 8\n", records)},
        {"size whose block count would wrap", index(digest + " 18446744073709551615 64 8\n", records)},
        {"block size below the least", index(digest + " 180 63 8\n", std::string(3 * 12, 'r'))},
        {"block size above the most", index(digest + " 180 1048577 8\n", std::string(12, 'r'))},
        {"strong size below the least", index(digest + " 180 64 3\n", std::string(3 * 7, 'r'))},
        {"strong size above the most", index(digest + " 180 64 33\n", std::string(3 * 37, 'r'))},
        {"one byte short", index(valid_line, records.substr(1))},
        {"one byte too many", index(valid_line, records + "r")},
        {"a record too many", index(valid_line, records + std::string(12, 'r'))},
        {"size claims one more block", index(digest + " 193 64 8\n", records)},
        {"no line feed after the numbers", std::string(kBlockIndexHeader) + digest + " 180 64 8"},
        {"empty", ""},
    };
    for (const auto& [name, bytes] : broken) {
        EXPECT_FALSE(ParseBlockIndex(bytes)) << name;
    }
}

TEST(BlockIndexTest, IndexingRefusesAFileWhoseDigestDiffers) {
    TempDir dir;
    WriteFile(dir / "file.bin", "content");
    InputFile in(dir / "file.bin");
    EXPECT_EQ(Testing::ErrorText([&] {
                  MakeBlockIndex(in, "data/file.bin", Sha256Digest(std::string("other")), 64, 8,
                                 [](std::string_view) {});
              }),
              "cannot index data/file.bin: it changed while it was read");
}

TEST(BlockIndexTest, BlockListUsesTheManifestRulesUnderItsOwnHeader) {
    const std::vector<ManifestEntry> entries = {{"data/a.pak", 120, std::string(64, 'a')},
                                                {"data/b.pak", 7, std::string(64, 'b')}};
    const std::string text = WriteBlockList(entries);
    EXPECT_TRUE(text.starts_with("tav-blocks 1\n"));
    EXPECT_EQ(ParseBlockList(text), entries);
    EXPECT_EQ(ParseBlockList("tav-blocks 1\n"), std::vector<ManifestEntry>{});
    EXPECT_FALSE(ParseBlockList(WriteManifest(entries)));
    EXPECT_FALSE(ParseBlockList(WriteBlockList({entries[1], entries[0]})));
    EXPECT_EQ(BlockIndexPath("data/a.pak"), "blocks/data/a.pak.blocks");
    // The coarse level's list: the same rules under its own header, never the other's.
    const std::string coarse = WriteBlockList(entries, kCoarseListHeader);
    EXPECT_TRUE(coarse.starts_with("tav-coarse-blocks 1\n"));
    EXPECT_EQ(ParseBlockList(coarse, kCoarseListHeader), entries);
    EXPECT_FALSE(ParseBlockList(coarse));
    EXPECT_FALSE(ParseBlockList(text, kCoarseListHeader));
    EXPECT_EQ(CoarseIndexPath("data/a.pak"), "coarse-blocks/data/a.pak.blocks");
}

TEST(BlockIndexTest, SeedsBehaveAsNamed) {
    Testing::ExpectSeedsBehaveAsNamed(Testing::SourceFolder(__FILE__) / "testdata/block_index",
                                      [](std::string_view seed) {
                                          return ParseBlockIndex(seed).has_value() ||
                                                 ParseBlockList(seed).has_value() ||
                                                 ParseBlockList(seed, kCoarseListHeader).has_value();
                                      });
}

}  // namespace
}  // namespace Tav::Launcher

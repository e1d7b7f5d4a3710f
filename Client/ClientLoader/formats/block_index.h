// Block indexes: what a published build carries beside a large file so that an update can fetch
// only the parts of it that the installed older file does not already hold.
//
// The file is cut into fixed blocks from its start (the last one may be shorter). For every block
// the index keeps a weak checksum that can be rolled one byte at a time (rsync's pair of 16-bit
// sums) and the first bytes of the block's SHA-256. A launcher rolls the weak checksum over its
// installed file, so a block is found at any offset, also after an insertion or a deletion earlier
// in the file shifted everything behind it; the strong hash confirms a candidate. What is not
// found is fetched as byte ranges of the published file. The assembled file is still checked
// against the manifest's SHA-256: the index only saves bytes, it never vouches for them.
//
// Index file format, version 1 ("blocks/" + file path + ".blocks" in the version folder):
//
//   "tav-block-index 1" LF
//   SHA256 SP FILE_SIZE SP BLOCK_SIZE SP STRONG_SIZE LF
//   then one record per block, nothing else:
//     4 bytes   weak checksum, little-endian: low 16 bits the byte sum, high 16 bits the
//               position-weighted sum (sum of (BLOCK_SIZE - i) * byte[i]), both mod 65536,
//               taken over the block padded with zeros to BLOCK_SIZE
//     STRONG_SIZE bytes   the first bytes of the SHA-256 of the block (without padding)
//
// SHA256 is the whole file's digest in the manifest's form (64 lowercase hexadecimal digits): it
// ties the index to one content of the file, so an index left over from another version is never
// applied. The numbers are decimal without sign or leading zeros ("0" alone is zero). BLOCK_SIZE
// lies in [kMinBlockSize, kMaxBlockSize], STRONG_SIZE in [kMinStrongSize, 32], and there are
// exactly ceil(FILE_SIZE / BLOCK_SIZE) records. The header is text so that a person can tell an
// index from its first line; the records are binary because they are fetched on every update and
// hexadecimal would double them.
//
// Which files of a version have an index is listed in "blocks.txt" in the version folder: the
// header "tav-blocks 1" LF and then the entry lines of a manifest (index digest, index size, file
// path) under all the manifest's rules, so a downloaded index is checked like any other file. A
// version without "blocks.txt" has no indexes, and a launcher that does not know them ignores both.
//
// Two levels. Beside the fine index above (kDefaultBlockSize) a file has a coarse index of the same
// format with kCoarseBlockSize blocks, at "coarse-blocks/" + file path + ".blocks", listed the same
// way in "coarse-blocks.txt" (header "tav-coarse-blocks 1" LF). The coarse index is small (a 16th
// of the fine one) and fetched whole; it finds the long runs the installed file still holds. Only
// the fine records of the regions it did not find are then fetched, as byte ranges of the fine
// index: its records have a fixed size after a one-line header, so the record of block i starts at
// header size + i * (4 + STRONG_SIZE). Such records cannot be checked against the fine index's
// digest; a wrong one can only make a wrong assembly, which the manifest digest of the assembled
// file catches (the content is then fetched whole). A version without the coarse list is updated
// with the fine index alone, fetched whole.
//
// Everything here is re-entrant; each call uses only its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/input_file.h"
#include "formats/manifest.h"

namespace Tav::Launcher {

inline constexpr std::string_view kBlockIndexHeader = "tav-block-index 1\n";
inline constexpr std::string_view kBlockListHeader = "tav-blocks 1\n";
inline constexpr std::string_view kBlockListFile = "blocks.txt";
inline constexpr std::string_view kCoarseListHeader = "tav-coarse-blocks 1\n";
inline constexpr std::string_view kCoarseListFile = "coarse-blocks.txt";

// Small blocks find more of an old file but make the index larger; below 64 bytes the record
// would outweigh the block. Above 1 MiB a block finds next to nothing after scattered changes, and
// the matcher's buffer (two blocks) would grow past what an update may hold.
inline constexpr uint32_t kMinBlockSize = 64;
inline constexpr uint32_t kMaxBlockSize = 1048576;
inline constexpr uint32_t kMinStrongSize = 4;
inline constexpr uint32_t kMaxStrongSize = 32;

// What publishing uses: 4 KiB blocks with 8 strong bytes, 12 bytes per block, an index of 0.29 %
// of its file. Measured by block_index_benchmark on a 64 MiB file (figures in the README, "Delta
// updates"), counting the index with the fetched bytes: small blocks win on scattered small
// changes, large ones on insertions and appended tails (a smaller index); 4 KiB has the lowest sum
// over the three kinds of change and is within 0.22 MiB of the best size in each, where 64 KiB
// fetches 10 MiB for 1 % overwritten in scattered 4 KiB runs. Eight strong bytes after a 32-bit
// weak match leave a false match at about 2^-64 per candidate, and the manifest digest of the
// assembled file catches even that.
inline constexpr uint32_t kDefaultBlockSize = 4096;
inline constexpr uint32_t kDefaultStrongSize = 8;
// The coarse level: 64 KiB blocks cost 12 bytes per 64 KiB (96 KiB for 512 MiB). Sixteen fine
// blocks lie under each coarse one, so a region the coarse level did not find needs the fine
// records of whole coarse blocks only.
inline constexpr uint32_t kCoarseBlockSize = 65536;
// The longest header a valid index can have (digest, three numbers of at most 20 digits); a
// launcher fetches this much of a fine index's start to learn where its records lie.
inline constexpr uint64_t kMaxBlockIndexHeader = 160;

// Files below this size are fetched whole: the index, its list line and the extra request cost
// more than a delta of a small file saves.
inline constexpr uint64_t kBlockIndexMinFileSize = 4194304;

struct BlockIndex {
    std::string sha256;  // the whole file's, 64 lowercase hexadecimal digits
    uint64_t file_size = 0;
    uint32_t block_size = kDefaultBlockSize;
    uint32_t strong_size = kDefaultStrongSize;
    std::vector<uint32_t> weak;   // one per block
    std::vector<uint8_t> strong;  // strong_size bytes per block, block after block
    // Empty for an index as published. Otherwise the records are of some blocks only, those
    // numbered here (ascending, one per record): what a launcher keeps of a large file's index
    // when it looks for a few of its blocks. Such an index is only matched, never written.
    std::vector<uint64_t> numbers;

    // The records held (the file's blocks for an index as published).
    [[nodiscard]] size_t BlockCount() const { return weak.size(); }
    // The length of block `block`: block_size, or what is left for the last one.
    [[nodiscard]] uint64_t BlockLength(size_t block) const;

    friend bool operator==(const BlockIndex&, const BlockIndex&) = default;
};

// The index in the format above, or nothing when the bytes break any rule (another header, a
// number with a sign or leading zero or beyond 64 bits, a size out of range, a record count that
// does not match the file size, a byte too many or too few). Like the manifest's parser it gives
// no reason; the caller words the failure.
[[nodiscard]] std::optional<BlockIndex> ParseBlockIndex(std::string_view bytes);

// The header of an index at the start of `bytes` (which may go on with records, or be cut in
// them): the index without records and the header's length in bytes, or nothing when the header
// breaks a rule above or `bytes` ends before its LF.
struct BlockIndexHeader {
    BlockIndex index;  // weak and strong empty
    uint64_t size = 0;
};
[[nodiscard]] std::optional<BlockIndexHeader> ParseBlockIndexHeader(std::string_view bytes);

// How many blocks of `block_size` a file of `file_size` bytes has (the last one may be shorter).
[[nodiscard]] uint64_t BlockCountFor(uint64_t file_size, uint32_t block_size);

// The exact size in bytes of the index of a file of `file_size` bytes whose manifest digest is 64
// digits, in the given geometry (header and records); UINT64_MAX when it would not fit in 64 bits.
// A launcher checks a listed index's size against it before fetching anything.
[[nodiscard]] uint64_t BlockIndexSize(uint64_t file_size, uint32_t block_size, uint32_t strong_size);

// The bytes of an index. Checks nothing: for an index that parsing produced, parsing the result
// gives it back.
[[nodiscard]] std::string WriteBlockIndex(const BlockIndex& index);

// Indexes `file` from its current position (a freshly opened file: its start) in one pass and hands
// the index's bytes to `sink` in order, a few kilobytes at a time, so memory stays at one block and
// one batch of records whatever the file's size. `file_sha256` goes into the header; the digest of
// what was read must equal it and the bytes read must be the size the file had when opened, else
// std::runtime_error "cannot index " + name + ": it changed while it was read". Raises the file's
// "cannot read " error, std::invalid_argument for sizes outside the ranges above, and whatever
// `sink` raises.
void MakeBlockIndex(InputFile& file, std::string_view name, std::string_view file_sha256, uint32_t block_size,
                    uint32_t strong_size, const std::function<void(std::string_view)>& sink);

// The weak checksum of a block of `block_size` bytes whose first bytes are `bytes` and whose rest
// is zeros (bytes.size() <= block_size).
[[nodiscard]] uint32_t WeakChecksum(std::span<const uint8_t> bytes, uint32_t block_size);

// One piece of the new file: `length` bytes at `offset`, taken either from the installed old file
// at `old_offset` or fetched from the published file (the same offset and length).
struct FilePiece {
    enum class Source { old_file, fetch };
    Source source = Source::fetch;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t old_offset = 0;  // meaningful for old_file only

    friend bool operator==(const FilePiece&, const FilePiece&) = default;
};

// Appends `piece` to `pieces` (in the new file's order), merged into the last one when it goes on
// from it: two fetched pieces become one range, two taken from the old file one piece when they
// lie one after the other there too. A piece of no length is left out.
void AppendPiece(std::vector<FilePiece>& pieces, const FilePiece& piece);

// Finds the blocks of the file that `index` describes inside `old_file`, at any offset, reading it
// once from its current position through a buffer of 1 MiB or two blocks (never the whole file). Returns
// the pieces that make up the new file, in order, without gaps: consecutive blocks found one after
// the other in the old file are one piece, and neighbouring fetched blocks one range. Blocks of
// identical content are looked for as one, so repeated content (zero padding) costs no more than
// a single block. Memory is the index plus about 64 bytes per looked-for block and a table of 13
// bytes per bucket (as many buckets as blocks, rounded up to a power of two, at least 65536).
// Raises the old file's "cannot read " error.
// An index with `numbers` looks for those blocks only, as if the others were not wanted.
// With `wanted` (one flag per block), only the wanted blocks are looked for, the others come back
// as fetched pieces whatever their records hold: the records of the others need not be known.
// Returns nothing when `stop` is requested (looked at once per buffer) or when so many windows of
// the old file meet a block's weak checksum but not its strong hash that matching would cost many
// times an ordinary file's (a crafted file): the caller then fetches the file whole.
// `on_read`, when set, is given the length of each read of the old file and of each part it
// passes over (for a progress bar).
// With `old_ranges` ({offset, length} of the old file, in order, not overlapping), blocks are
// looked for only at offsets inside those ranges, and the rest of the old file is not read: the
// second level of a two-level match looks where the first found nothing.
[[nodiscard]] std::optional<std::vector<FilePiece>> PlanPieces(
    const BlockIndex& index, InputFile& old_file, const std::vector<bool>* wanted = nullptr, std::stop_token stop = {},
    const std::function<void(uint64_t)>& on_read = {},
    const std::vector<std::pair<uint64_t, uint64_t>>* old_ranges = nullptr);

// Where the index of `file_path` lies, '/'-separated, relative to the version folder:
// "blocks/" + path + ".blocks".
[[nodiscard]] std::string BlockIndexPath(std::string_view file_path);

// Where the coarse index of `file_path` lies: "coarse-blocks/" + path + ".blocks".
[[nodiscard]] std::string CoarseIndexPath(std::string_view file_path);

// "blocks.txt" (or, with kCoarseListHeader, "coarse-blocks.txt"): its header followed by a
// manifest body with all the manifest's rules, entries {file path, index size, index digest};
// anything else gives nothing.
[[nodiscard]] std::optional<std::vector<ManifestEntry>> ParseBlockList(std::string_view text,
                                                                       std::string_view header = kBlockListHeader);
[[nodiscard]] std::string WriteBlockList(const std::vector<ManifestEntry>& entries,
                                         std::string_view header = kBlockListHeader);

}  // namespace Tav::Launcher

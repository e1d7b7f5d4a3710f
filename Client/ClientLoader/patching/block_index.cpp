#include "patching/block_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "patching/sha256.h"

namespace Tav::Launcher {
namespace {

constexpr uint32_t kWeakBytes = 4;
// Records are handed to the sink in batches of about this many bytes.
constexpr size_t kRecordBatch = 65536;
// The matcher's read buffer: this much of the old file, or two blocks and the byte after each when
// that is more (a window and the byte rolled in must fit, with a block's room to refill).
constexpr size_t kMatchBuffer = 1048576;
constexpr uint64_t kNotFound = std::numeric_limits<uint64_t>::max();

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool IsDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return HexValue(c) >= 0; });
}

// The SHA-256 of `bytes` as its 32 raw bytes.
std::array<uint8_t, 32> StrongHash(std::span<const uint8_t> bytes) {
    const std::string hex = Sha256Digest(bytes);
    std::array<uint8_t, 32> digest{};
    for (size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
    }
    return digest;
}

// A decimal number without sign or leading zero that fits in 64 bits.
std::optional<uint64_t> ParseNumber(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Cuts the next field off `text` at `separator`; nothing when the separator is missing.
std::optional<std::string_view> NextField(std::string_view& text, char separator) {
    const size_t end = text.find(separator);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(end + 1);
    return field;
}

uint64_t BlockCountFor(uint64_t file_size, uint32_t block_size) {
    return file_size / block_size + (file_size % block_size != 0 ? 1 : 0);
}

void PutWeak(std::string& out, uint32_t weak) {
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((weak >> shift) & 0xFF);
    }
}

std::string HeaderOf(std::string_view sha256, uint64_t file_size, uint32_t block_size, uint32_t strong_size) {
    std::string text(kBlockIndexHeader);
    text += sha256;
    text += ' ' + std::to_string(file_size) + ' ' + std::to_string(block_size) + ' ' + std::to_string(strong_size) +
            '\n';
    return text;
}

}  // namespace

uint64_t BlockIndex::BlockLength(size_t block) const {
    const uint64_t start = static_cast<uint64_t>(block) * block_size;
    return std::min<uint64_t>(block_size, file_size - start);
}

uint32_t WeakChecksum(std::span<const uint8_t> bytes, uint32_t block_size) {
    // The padding zeros add nothing to either sum. Eight independent lanes: one chain of additions
    // would make the loop wait on each one, and the matcher takes this sum after every block found.
    constexpr size_t kLanes = 8;
    std::array<uint32_t, kLanes> sums{};
    std::array<uint32_t, kLanes> weighted_sums{};
    size_t i = 0;
    for (; i + kLanes <= bytes.size(); i += kLanes) {
        for (size_t lane = 0; lane < kLanes; ++lane) {
            sums[lane] += bytes[i + lane];
            weighted_sums[lane] += static_cast<uint32_t>(block_size - (i + lane)) * bytes[i + lane];
        }
    }
    uint32_t sum = 0;
    uint32_t weighted = 0;
    for (size_t lane = 0; lane < kLanes; ++lane) {
        sum += sums[lane];
        weighted += weighted_sums[lane];
    }
    for (; i < bytes.size(); ++i) {
        sum += bytes[i];
        weighted += static_cast<uint32_t>(block_size - i) * bytes[i];
    }
    return (sum & 0xFFFF) | (weighted << 16);
}

std::optional<BlockIndexHeader> ParseBlockIndexHeader(std::string_view bytes) {
    const std::string_view all = bytes;
    if (!bytes.starts_with(kBlockIndexHeader)) {
        return std::nullopt;
    }
    bytes.remove_prefix(kBlockIndexHeader.size());
    const auto digest = NextField(bytes, ' ');
    const auto file_size_text = NextField(bytes, ' ');
    const auto block_size_text = NextField(bytes, ' ');
    const auto strong_size_text = NextField(bytes, '\n');
    if (!digest || !file_size_text || !block_size_text || !strong_size_text || !IsDigest(*digest)) {
        return std::nullopt;
    }
    const auto file_size = ParseNumber(*file_size_text);
    const auto block_size = ParseNumber(*block_size_text);
    const auto strong_size = ParseNumber(*strong_size_text);
    if (!file_size || !block_size || !strong_size || *block_size < kMinBlockSize || *block_size > kMaxBlockSize ||
        *strong_size < kMinStrongSize || *strong_size > kMaxStrongSize) {
        return std::nullopt;
    }
    BlockIndexHeader header;
    header.index.sha256 = std::string(*digest);
    header.index.file_size = *file_size;
    header.index.block_size = static_cast<uint32_t>(*block_size);
    header.index.strong_size = static_cast<uint32_t>(*strong_size);
    header.size = all.size() - bytes.size();
    return header;
}

std::optional<BlockIndex> ParseBlockIndex(std::string_view bytes) {
    auto header = ParseBlockIndexHeader(bytes);
    if (!header) {
        return std::nullopt;
    }
    bytes.remove_prefix(static_cast<size_t>(header->size));
    BlockIndex index = std::move(header->index);
    // The record count follows from the claimed size; the bytes must be exactly that many records.
    // Dividing instead of multiplying keeps a huge claimed size from wrapping around.
    const uint64_t record_size = kWeakBytes + index.strong_size;
    const uint64_t blocks = BlockCountFor(index.file_size, index.block_size);
    if (bytes.size() % record_size != 0 || bytes.size() / record_size != blocks) {
        return std::nullopt;
    }
    index.weak.reserve(blocks);
    index.strong.reserve(blocks * index.strong_size);
    for (size_t at = 0; at < bytes.size(); at += record_size) {
        uint32_t weak = 0;
        for (uint32_t i = 0; i < kWeakBytes; ++i) {
            weak |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
        }
        index.weak.push_back(weak);
        const std::string_view strong = bytes.substr(at + kWeakBytes, index.strong_size);
        index.strong.insert(index.strong.end(), strong.begin(), strong.end());
    }
    return index;
}

std::string WriteBlockIndex(const BlockIndex& index) {
    std::string text = HeaderOf(index.sha256, index.file_size, index.block_size, index.strong_size);
    for (size_t block = 0; block < index.weak.size(); ++block) {
        PutWeak(text, index.weak[block]);
        const auto strong = index.strong.begin() + static_cast<std::ptrdiff_t>(block * index.strong_size);
        text.append(strong, strong + index.strong_size);
    }
    return text;
}

void MakeBlockIndex(InputFile& file, std::string_view name, std::string_view file_sha256, uint32_t block_size,
                    uint32_t strong_size, const std::function<void(std::string_view)>& sink) {
    if (block_size < kMinBlockSize || block_size > kMaxBlockSize || strong_size < kMinStrongSize ||
        strong_size > kMaxStrongSize) {
        throw std::invalid_argument("block index sizes out of range");
    }
    const uint64_t size = file.Size();
    sink(HeaderOf(file_sha256, size, block_size, strong_size));

    Sha256 whole;
    std::vector<uint8_t> block(block_size);
    std::string records;
    uint64_t total = 0;
    for (;;) {
        // 1. One block, filled completely unless the file ends.
        size_t filled = 0;
        while (filled < block.size()) {
            const size_t got = file.Read(std::span(block).subspan(filled));
            if (got == 0) {
                break;
            }
            filled += got;
        }
        if (filled == 0) {
            break;
        }
        total += filled;
        const std::span<const uint8_t> bytes(block.data(), filled);
        whole.Update(bytes);

        // 2. Its record, batched for the sink.
        PutWeak(records, WeakChecksum(bytes, block_size));
        const std::array<uint8_t, 32> strong = StrongHash(bytes);
        records.append(strong.begin(), strong.begin() + strong_size);
        if (records.size() >= kRecordBatch) {
            sink(records);
            records.clear();
        }
        if (filled < block.size()) {
            break;
        }
    }
    if (total != size || whole.Finish() != file_sha256) {
        throw std::runtime_error("cannot index " + std::string(name) + ": it changed while it was read");
    }
    if (!records.empty()) {
        sink(records);
    }
}

std::vector<FilePiece> PlanPieces(const BlockIndex& index, InputFile& old_file, const std::vector<bool>* wanted) {
    const size_t blocks = index.BlockCount();
    auto is_wanted = [wanted](size_t block) { return wanted == nullptr || (block < wanted->size() && (*wanted)[block]); };
    size_t wanted_count = 0;
    for (size_t block = 0; block < blocks; ++block) {
        wanted_count += is_wanted(block) ? 1 : 0;
    }
    const uint32_t block_size = index.block_size;

    // 1. The blocks in a hash table keyed by weak checksum: at least as many buckets as blocks, so
    //    an offset that matches nothing costs one bucket and next to no comparisons. (A bitmap
    //    filter of fixed size fills up for files of more than a few ten thousand blocks, and a
    //    binary search behind it then runs at nearly every offset.) The byte sum in the low half
    //    of a weak checksum spreads poorly over random data, hence the multiplicative hash.
    int bucket_bits = 16;
    while (bucket_bits < 30 && (size_t{1} << bucket_bits) < wanted_count) {
        ++bucket_bits;
    }
    auto bucket_of = [bucket_bits](uint32_t weak) {
        return static_cast<size_t>((weak * 0x9E3779B1U) >> (32 - bucket_bits));
    };
    // by_weak: the blocks ordered by bucket, then weak checksum, then position; sorted_weak their
    // checksums beside them, so that a bucket is scanned without touching the index.
    std::vector<size_t> by_weak;
    by_weak.reserve(wanted_count);
    for (size_t block = 0; block < blocks; ++block) {
        if (is_wanted(block)) {
            by_weak.push_back(block);
        }
    }
    std::sort(by_weak.begin(), by_weak.end(), [&index, &bucket_of](size_t a, size_t b) {
        const uint32_t wa = index.weak[a];
        const uint32_t wb = index.weak[b];
        const size_t ba = bucket_of(wa);
        const size_t bb = bucket_of(wb);
        if (ba != bb) {
            return ba < bb;
        }
        return wa != wb ? wa < wb : a < b;
    });
    std::vector<uint32_t> sorted_weak(wanted_count);
    std::vector<size_t> bucket_start((size_t{1} << bucket_bits) + 1, 0);
    for (size_t i = 0; i < wanted_count; ++i) {
        sorted_weak[i] = index.weak[by_weak[i]];
        ++bucket_start[bucket_of(sorted_weak[i]) + 1];
    }
    for (size_t b = 1; b < bucket_start.size(); ++b) {
        bucket_start[b] += bucket_start[b - 1];
    }
    // In front of the table, a bitmap of 8 bits per block (by another hash) small enough to stay in
    // the processor's cache: it turns most offsets that match nothing away before the table is read.
    const int filter_bits = bucket_bits + 3;
    auto filter_of = [filter_bits](uint32_t weak) {
        return static_cast<size_t>((weak * 0x85EBCA6BU) >> (32 - filter_bits));
    };
    std::vector<uint64_t> filter((size_t{1} << filter_bits) / 64, 0);
    for (const uint32_t weak : sorted_weak) {
        filter[filter_of(weak) / 64] |= uint64_t{1} << (filter_of(weak) % 64);
    }
    std::vector<uint64_t> found(blocks, kNotFound);  // old file offset of each block
    size_t missing = wanted_count;

    // 2. Roll over the old file followed by one block of zeros, so the shorter last block (indexed
    //    as if padded with zeros) can be found at the old file's end. `buffer` holds the bytes from
    //    `buffer_start`; the window at `offset` always lies in it together with the byte after it.
    const size_t capacity = std::max<size_t>(kMatchBuffer, size_t{2} * block_size + 2);
    std::vector<uint8_t> buffer(capacity);
    uint64_t buffer_start = 0;
    size_t buffer_length = 0;
    uint64_t read_total = 0;  // real bytes of the old file read so far
    bool at_end = false;
    auto fill = [&](uint64_t offset) {
        if (offset + block_size + 1 <= buffer_start + buffer_length) {
            return;
        }
        const size_t keep = static_cast<size_t>(buffer_start + buffer_length - offset);
        std::memmove(buffer.data(), buffer.data() + (offset - buffer_start), keep);
        buffer_start = offset;
        buffer_length = keep;
        while (buffer_length < capacity) {
            if (!at_end) {
                const size_t got = old_file.Read(std::span(buffer).subspan(buffer_length));
                if (got != 0) {
                    buffer_length += got;
                    read_total += got;
                    continue;
                }
                at_end = true;
            }
            const uint64_t zeros_end = read_total + block_size;
            const uint64_t have = buffer_start + buffer_length;
            if (have >= zeros_end) {
                break;
            }
            const size_t zeros = static_cast<size_t>(std::min<uint64_t>(capacity - buffer_length, zeros_end - have));
            std::memset(buffer.data() + buffer_length, 0, zeros);
            buffer_length += zeros;
        }
    };

    uint64_t offset = 0;
    bool have_sums = false;
    uint32_t sum = 0;
    uint32_t weighted = 0;
    while (missing != 0) {
        fill(offset);
        if (at_end && offset >= read_total) {
            break;
        }
        const uint8_t* window = buffer.data() + (offset - buffer_start);
        if (!have_sums) {
            const uint32_t weak = WeakChecksum(std::span(window, block_size), block_size);
            sum = weak & 0xFFFF;
            weighted = weak >> 16;
            have_sums = true;
        }
        const uint32_t weak = sum | (weighted << 16);

        // 3. A candidate is confirmed by its strong hash, taken once per window and length (only
        //    the last block is shorter). Every block with this content takes the same old bytes.
        bool matched = false;
        const size_t bit = filter_of(weak);
        const bool maybe = (filter[bit / 64] >> (bit % 64) & 1) != 0;
        const size_t bucket = bucket_of(weak);
        size_t first = maybe ? bucket_start[bucket] : 0;
        const size_t last = maybe ? bucket_start[bucket + 1] : 0;
        while (first != last && sorted_weak[first] != weak) {
            ++first;
        }
        if (first != last) {
            std::optional<std::array<uint8_t, 32>> full_hash;
            std::optional<std::array<uint8_t, 32>> short_hash;
            for (size_t at = first; at != last && sorted_weak[at] == weak; ++at) {
                const size_t block = by_weak[at];
                const uint64_t length = index.BlockLength(block);
                // Only real bytes of the old file are copied, never the zeros after it.
                if (found[block] != kNotFound || offset + length > read_total) {
                    continue;
                }
                auto& hash = length == block_size ? full_hash : short_hash;
                if (!hash) {
                    hash = StrongHash(std::span(window, static_cast<size_t>(length)));
                }
                const uint8_t* expected = index.strong.data() + block * index.strong_size;
                if (std::memcmp(hash->data(), expected, index.strong_size) == 0) {
                    found[block] = offset;
                    --missing;
                    matched = true;
                }
            }
        }
        if (matched) {
            offset += block_size;
            have_sums = false;
            continue;
        }
        // 4. One byte further: rsync's rolling update of both sums, mod 65536.
        const uint32_t out = window[0];
        const uint32_t in = window[block_size];
        sum = (sum - out + in) & 0xFFFF;
        weighted = (weighted - block_size * out + sum) & 0xFFFF;
        ++offset;
    }

    // 5. The pieces in the new file's order, neighbours merged.
    std::vector<FilePiece> pieces;
    for (size_t block = 0; block < blocks; ++block) {
        const FilePiece piece{found[block] == kNotFound ? FilePiece::Source::fetch : FilePiece::Source::old_file,
                              static_cast<uint64_t>(block) * block_size, index.BlockLength(block),
                              found[block] == kNotFound ? 0 : found[block]};
        if (!pieces.empty()) {
            FilePiece& last = pieces.back();
            if (last.source == piece.source &&
                (piece.source == FilePiece::Source::fetch || last.old_offset + last.length == piece.old_offset)) {
                last.length += piece.length;
                continue;
            }
        }
        pieces.push_back(piece);
    }
    return pieces;
}

std::string BlockIndexPath(std::string_view file_path) {
    std::string path = "blocks/";
    path += file_path;
    path += ".blocks";
    return path;
}

std::string CoarseIndexPath(std::string_view file_path) {
    std::string path = "coarse-blocks/";
    path += file_path;
    path += ".blocks";
    return path;
}

std::optional<std::vector<ManifestEntry>> ParseBlockList(std::string_view text, std::string_view header) {
    if (!text.starts_with(header)) {
        return std::nullopt;
    }
    std::string manifest(kManifestHeader);
    manifest.append(text.substr(header.size()));
    return ParseManifest(manifest);
}

std::string WriteBlockList(const std::vector<ManifestEntry>& entries, std::string_view header) {
    std::string text = WriteManifest(entries);
    text.replace(0, kManifestHeader.size(), header);
    return text;
}

}  // namespace Tav::Launcher

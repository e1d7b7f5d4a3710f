#include "formats/block_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <stop_token>
#include <utility>
#include <stdexcept>

#include "formats/sha256.h"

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

uint64_t BlockCountFor(uint64_t file_size, uint32_t block_size) {
    return file_size / block_size + (file_size % block_size != 0 ? 1 : 0);
}

uint64_t BlockIndexSize(uint64_t file_size, uint32_t block_size, uint32_t strong_size) {
    const uint64_t header = HeaderOf(std::string(64, '0'), file_size, block_size, strong_size).size();
    const uint64_t blocks = BlockCountFor(file_size, block_size);
    const uint64_t record = kWeakBytes + uint64_t{strong_size};
    if (blocks > (std::numeric_limits<uint64_t>::max() - header) / record) {
        return std::numeric_limits<uint64_t>::max();
    }
    return header + blocks * record;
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

void AppendPiece(std::vector<FilePiece>& pieces, const FilePiece& piece) {
    if (piece.length == 0) return;
    if (!pieces.empty()) {
        FilePiece& last = pieces.back();
        if (last.source == piece.source &&
            (piece.source == FilePiece::Source::fetch || last.old_offset + last.length == piece.old_offset)) {
            last.length += piece.length;
            return;
        }
    }
    pieces.push_back(piece);
}

std::optional<std::vector<FilePiece>> PlanPieces(const BlockIndex& index, InputFile& old_file,
                                                 const std::vector<bool>* wanted, std::stop_token stop,
                                                 const std::function<void(uint64_t)>& on_read,
                                                 const std::vector<std::pair<uint64_t, uint64_t>>* old_ranges) {
    // Records, not blocks: with `numbers`, record r is of block numbers[r].
    const size_t records = index.weak.size();
    const uint32_t block_size = index.block_size;
    const uint32_t strong_size = index.strong_size;
    auto number_of = [&index](size_t record) {
        return index.numbers.empty() ? static_cast<uint64_t>(record) : index.numbers[record];
    };
    auto length_of = [&](size_t record) { return index.BlockLength(static_cast<size_t>(number_of(record))); };
    auto is_wanted = [&](size_t record) {
        const uint64_t block = number_of(record);
        return wanted == nullptr || (block < wanted->size() && (*wanted)[static_cast<size_t>(block)]);
    };
    auto strong_of = [&index, strong_size](size_t record) { return index.strong.data() + record * strong_size; };

    // 1. The wanted blocks ordered by bucket, weak checksum, strong hash, length and position, so
    //    that blocks of identical content (zero padding repeats thousands of times) lie side by
    //    side and become one entry: one match places them all, and an offset is compared with the
    //    content once, not once per copy. A hash table with at least as many buckets as blocks, so
    //    an offset that matches nothing costs one bucket and next to no comparisons. The byte sum
    //    in the low half of a weak checksum spreads poorly over random data, hence the
    //    multiplicative hash.
    std::vector<size_t> by_record;
    for (size_t record = 0; record < records; ++record) {
        if (is_wanted(record)) {
            by_record.push_back(record);
        }
    }
    int bucket_bits = 16;
    while (bucket_bits < 30 && (size_t{1} << bucket_bits) < by_record.size()) {
        ++bucket_bits;
    }
    auto bucket_of = [bucket_bits](uint32_t weak) {
        return static_cast<size_t>((weak * 0x9E3779B1U) >> (32 - bucket_bits));
    };
    // Orders records by strong hash and then length; 0 when they are the same content.
    auto compare_content = [&](size_t a, size_t b) {
        const int strong = std::memcmp(strong_of(a), strong_of(b), strong_size);
        if (strong != 0) {
            return strong;
        }
        const uint64_t la = length_of(a);
        const uint64_t lb = length_of(b);
        return la == lb ? 0 : (la < lb ? -1 : 1);
    };
    if (stop.stop_requested()) {
        return std::nullopt;
    }
    std::sort(by_record.begin(), by_record.end(), [&](size_t a, size_t b) {
        const uint32_t wa = index.weak[a];
        const uint32_t wb = index.weak[b];
        const size_t ba = bucket_of(wa);
        const size_t bb = bucket_of(wb);
        if (ba != bb) {
            return ba < bb;
        }
        if (wa != wb) {
            return wa < wb;
        }
        const int content = compare_content(a, b);
        return content != 0 ? content < 0 : a < b;
    });
    if (stop.stop_requested()) {
        return std::nullopt;
    }

    // Entry e holds the records by_record[entry_start[e], entry_start[e + 1]), all of one content.
    // Group g holds the entries of one weak checksum, [groups[g].first_entry, groups[g + 1].first_entry).
    struct Group {
        uint32_t weak;
        uint32_t live;  // entries not found yet
        size_t first_entry;
    };
    std::vector<size_t> entry_start;
    std::vector<Group> groups;
    for (size_t i = 0; i < by_record.size(); ++i) {
        const size_t record = by_record[i];
        const bool new_group = i == 0 || index.weak[by_record[i - 1]] != index.weak[record];
        if (new_group) {
            groups.push_back(Group{index.weak[record], 0, entry_start.size()});
        }
        if (new_group || compare_content(by_record[i - 1], record) != 0) {
            entry_start.push_back(i);
            ++groups.back().live;
        }
    }
    const size_t entries = entry_start.size();
    entry_start.push_back(by_record.size());
    groups.push_back(Group{0, 0, entries});  // the end of the last group
    const size_t group_count = groups.size() - 1;
    // Which groups each bucket holds, in bucket_groups[bucket_start[b], bucket_start[b] +
    // bucket_live[b]). A group whose entries were all found is taken out of its bucket, so a long
    // run of content already placed costs no more than content never seen.
    std::vector<size_t> bucket_start((size_t{1} << bucket_bits) + 1, 0);
    std::vector<uint32_t> bucket_live(size_t{1} << bucket_bits, 0);
    std::vector<size_t> bucket_groups(group_count);
    for (size_t g = 0; g < group_count; ++g) {
        bucket_groups[g] = g;
        ++bucket_start[bucket_of(groups[g].weak) + 1];
        ++bucket_live[bucket_of(groups[g].weak)];
    }
    for (size_t b = 1; b < bucket_start.size(); ++b) {
        bucket_start[b] += bucket_start[b - 1];
    }
    // In front of the table, a bitmap of 8 bits per bucket (by another hash) small enough to stay in
    // the processor's cache: it turns most offsets that match nothing away before the table is read.
    const int filter_bits = bucket_bits + 3;
    auto filter_of = [filter_bits](uint32_t weak) {
        return static_cast<size_t>((weak * 0x85EBCA6BU) >> (32 - filter_bits));
    };
    std::vector<uint64_t> filter((size_t{1} << filter_bits) / 64, 0);
    for (size_t g = 0; g < group_count; ++g) {
        filter[filter_of(groups[g].weak) / 64] |= uint64_t{1} << (filter_of(groups[g].weak) % 64);
    }
    std::vector<uint64_t> found(entries, kNotFound);  // old file offset of each entry
    size_t missing = by_record.size();
    // The shorter last block, when it is wanted, is the only content of another length.
    const uint64_t file_blocks = BlockCountFor(index.file_size, block_size);
    const uint64_t last_length = file_blocks == 0 ? 0 : index.BlockLength(static_cast<size_t>(file_blocks - 1));
    const bool has_short = records != 0 && number_of(records - 1) == file_blocks - 1 && last_length != block_size &&
                           is_wanted(records - 1);
    const uint32_t short_weak = has_short ? index.weak[records - 1] : 0;

    // Strong hashes taken for nothing: a window whose weak checksum is some block's but whose
    // content is none (or one found already). Random data meets a given weak checksum at about
    // one offset in 2^32, so an ordinary file costs about groups / 2^32 of them per offset; a file
    // crafted so that every offset collides would cost a hash of a block per byte. Past eight times
    // the ordinary rate and a few thousand more, matching gives up and the file is fetched whole.
    constexpr uint64_t kMissAllowance = 4096;
    const double miss_rate = 8.0 * static_cast<double>(group_count) / 4294967296.0;
    uint64_t misses = 0;

    // 2. Roll over the old file followed by one block of zeros, so the shorter last block (indexed
    //    as if padded with zeros) can be found at the old file's end. `buffer` holds the bytes from
    //    `buffer_start`; the window at `offset` always lies in it together with the byte after it.
    const size_t capacity = std::max<size_t>(kMatchBuffer, size_t{2} * block_size + 2);
    std::vector<uint8_t> buffer(capacity);
    uint64_t buffer_start = 0;
    size_t buffer_length = 0;
    uint64_t read_total = 0;  // real bytes of the old file read so far
    bool at_end = false;
    bool stopped = false;
    auto fill = [&](uint64_t offset) {
        if (offset + block_size + 1 <= buffer_start + buffer_length) {
            return;
        }
        // A stop is looked at once per buffer: a megabyte of matching at most.
        if (stop.stop_requested()) {
            stopped = true;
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
                    if (on_read) on_read(got);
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
    // With `old_ranges`, the range the offset is in or before; past the last one nothing is left
    // to look at. An offset before its range jumps to the range's start: bytes the buffer does not
    // hold yet are passed over in the file, not read.
    const uint64_t old_size = old_file.Size();
    size_t range = 0;
    auto jump = [&](uint64_t target) {
        const uint64_t have = buffer_start + buffer_length;
        if (!at_end && target > have) {
            const uint64_t skip = std::min(target, old_size) - have;
            old_file.Skip(skip);
            read_total += skip;
            if (on_read) on_read(skip);
            buffer_start = have + skip;
            buffer_length = 0;
        }
        offset = target;
        have_sums = false;
    };
    while (missing != 0) {
        if (old_ranges != nullptr) {
            while (range < old_ranges->size() &&
                   offset >= (*old_ranges)[range].first + (*old_ranges)[range].second) {
                ++range;
            }
            if (range == old_ranges->size() || (*old_ranges)[range].first >= old_size) {
                break;
            }
            if (offset < (*old_ranges)[range].first) {
                jump((*old_ranges)[range].first);
            }
        }
        fill(offset);
        if (stopped) {
            return std::nullopt;
        }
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

        // 3. The group of this weak checksum, if it still has entries to find.
        bool matched = false;
        const size_t bit = filter_of(weak);
        if ((filter[bit / 64] >> (bit % 64) & 1) != 0) {
            const size_t bucket = bucket_of(weak);
            size_t slot = bucket_start[bucket];
            const size_t slots_end = slot + bucket_live[bucket];
            while (slot != slots_end && groups[bucket_groups[slot]].weak != weak) {
                ++slot;
            }
            if (slot != slots_end) {
                // 3a. A candidate is confirmed by its strong hash, taken once per window and length
                //     (only the last block is shorter) and looked up among the group's contents.
                const size_t g = bucket_groups[slot];
                bool hashed = false;
                for (int pass = 0; pass < 2; ++pass) {
                    const uint64_t length = pass == 0 ? block_size : last_length;
                    // Only real bytes of the old file are copied, never the zeros after it.
                    if ((pass == 1 && (!has_short || weak != short_weak)) || offset + length > read_total) {
                        continue;
                    }
                    const std::array<uint8_t, 32> hash = StrongHash(std::span(window, static_cast<size_t>(length)));
                    hashed = true;
                    const auto first = entry_start.begin() + static_cast<std::ptrdiff_t>(groups[g].first_entry);
                    const auto last = entry_start.begin() + static_cast<std::ptrdiff_t>(groups[g + 1].first_entry);
                    const auto at = std::lower_bound(first, last, 0, [&](size_t start, int) {
                        const size_t record = by_record[start];
                        const int strong = std::memcmp(strong_of(record), hash.data(), strong_size);
                        return strong != 0 ? strong < 0 : length_of(record) < length;
                    });
                    if (at == last) {
                        continue;
                    }
                    const size_t record = by_record[*at];
                    const auto entry = static_cast<size_t>(at - entry_start.begin());
                    if (std::memcmp(strong_of(record), hash.data(), strong_size) != 0 || length_of(record) != length ||
                        found[entry] != kNotFound) {
                        continue;
                    }
                    // 3b. Every block of this content takes the same old bytes.
                    found[entry] = offset;
                    missing -= entry_start[entry + 1] - entry_start[entry];
                    matched = true;
                    if (--groups[g].live == 0) {
                        std::swap(bucket_groups[slot], bucket_groups[slots_end - 1]);
                        --bucket_live[bucket];
                        break;
                    }
                }
                if (hashed && !matched &&
                    ++misses > kMissAllowance + static_cast<uint64_t>(miss_rate * static_cast<double>(offset))) {
                    return std::nullopt;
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

    // 5. The pieces in the new file's order, neighbours merged: the blocks found, and fetched
    //    ranges between them.
    std::vector<std::pair<uint64_t, uint64_t>> placed;  // {block, old offset}
    for (size_t entry = 0; entry < entries; ++entry) {
        if (found[entry] == kNotFound) {
            continue;
        }
        for (size_t i = entry_start[entry]; i < entry_start[entry + 1]; ++i) {
            placed.emplace_back(number_of(by_record[i]), found[entry]);
        }
    }
    std::sort(placed.begin(), placed.end());
    std::vector<FilePiece> pieces;
    uint64_t next = 0;  // the new file's offset up to which pieces are made
    for (const auto& [block, old_offset] : placed) {
        const uint64_t start = static_cast<uint64_t>(block) * block_size;
        if (start > next) {
            AppendPiece(pieces, FilePiece{FilePiece::Source::fetch, next, start - next, 0});
        }
        const uint64_t length = index.BlockLength(static_cast<size_t>(block));
        AppendPiece(pieces, FilePiece{FilePiece::Source::old_file, start, length, old_offset});
        next = start + length;
    }
    if (next < index.file_size) {
        AppendPiece(pieces, FilePiece{FilePiece::Source::fetch, next, index.file_size - next, 0});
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

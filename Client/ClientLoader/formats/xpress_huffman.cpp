#include "formats/xpress_huffman.h"

#include "formats/xpress_huffman_codes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

namespace Tav::Launcher {
namespace {

constexpr uint32_t kMagic = 0xC0E5510A;
constexpr uint16_t kHeaderSize = 0x18;
constexpr uint8_t kAlgorithmXpressHuffman = 4;

constexpr int kSymbolCount = kXpressSymbolCount;
constexpr int kMaxCodeLength = kXpressMaxCodeLength;
constexpr size_t kTableBytes = kSymbolCount / 2;
// A block ends at the first symbol boundary at or past this many output bytes from its start.
constexpr size_t kBlockSize = 65536;
constexpr uint16_t kEndOfStreamSymbol = 256;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Load64(const uint8_t* p) {
    return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + 4)) << 32);
}

// CRC-32 with zlib's reflected polynomial; the header's check byte is its low byte. A small
// table here keeps the codec free of a zlib dependency for 23 bytes per stream.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint8_t HeaderCheckByte(const uint8_t* header) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < kHeaderSize; ++i) {
        if (i == 6) {
            continue;  // the check byte itself
        }
        crc = kCrcTable[(crc ^ header[i]) & 0xFF] ^ (crc >> 8);
    }
    return static_cast<uint8_t>(~crc & 0xFF);
}

// ---------------------------------------------------------------------------------------------
// Decoder

// One entry per 15-bit prefix: symbol in the low 9 bits, code length in the high bits.
using DecodeTable = std::array<uint16_t, size_t{1} << kMaxCodeLength>;

// Builds the lookup table from a block's 256-byte length table. Canonical codes are handed out
// in order of (length, symbol); a table whose codes do not fill the code space exactly is
// rejected, which also guarantees every 15-bit prefix decodes to some symbol.
bool BuildDecodeTable(const uint8_t* lengths_packed, DecodeTable& table) {
    std::array<uint8_t, kSymbolCount> lengths{};
    std::array<uint32_t, kMaxCodeLength + 1> count{};
    for (int i = 0; i < kSymbolCount / 2; ++i) {
        lengths[2 * i] = lengths_packed[i] & 0x0F;
        lengths[2 * i + 1] = lengths_packed[i] >> 4;
        ++count[lengths[2 * i]];
        ++count[lengths[2 * i + 1]];
    }
    uint32_t space = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        space += count[len] << (kMaxCodeLength - len);
    }
    if (space != (uint32_t{1} << kMaxCodeLength)) {
        return false;
    }
    size_t next = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        const size_t span = size_t{1} << (kMaxCodeLength - len);
        for (int symbol = 0; symbol < kSymbolCount; ++symbol) {
            if (lengths[symbol] != len) {
                continue;
            }
            const auto entry = static_cast<uint16_t>(symbol | (len << 9));
            std::fill_n(table.begin() + static_cast<std::ptrdiff_t>(next), span, entry);
            next += span;
        }
    }
    return true;
}

// Copies a match inside the output; source and target may overlap (distance < length), which
// repeats the last `distance` bytes. Doubling the copied span keeps long runs at memcpy speed.
void CopyMatch(uint8_t* out, size_t pos, size_t distance, size_t length) {
    if (distance >= length) {
        std::memcpy(out + pos, out + pos - distance, length);
        return;
    }
    if (distance == 1) {
        std::memset(out + pos, out[pos - 1], length);
        return;
    }
    size_t span = distance;
    while (length > 0) {
        const size_t n = std::min(length, span);
        std::memcpy(out + pos, out + pos - span, n);
        pos += n;
        length -= n;
        span *= 2;
    }
}

// Decodes one raw LZ77+Huffman stream from `in` into out[pos, end). Distances may reach back
// to out[0] (earlier chunks) but no further. Stops exactly at `end`: the end-of-stream symbol
// and any block that follows it are never read.
bool DecodeStream(std::span<const uint8_t> in, uint8_t* out, size_t pos, size_t end,
                  DecodeTable& table) {
    const uint8_t* const data = in.data();
    const size_t size = in.size();
    size_t cursor = 0;
    while (pos < end) {
        // A block: its table, then two 16-bit words primed into the bit register.
        if (size - cursor < kTableBytes + 4) {
            return false;
        }
        if (!BuildDecodeTable(data + cursor, table)) {
            return false;
        }
        cursor += kTableBytes;
        uint32_t bits = (static_cast<uint32_t>(Load16(data + cursor)) << 16) | Load16(data + cursor + 2);
        cursor += 4;
        int extra = 16;  // bits held beyond the 16 the register always keeps ready
        const size_t block_end = pos + std::min(kBlockSize, end - pos);

        // Consumes `n` bits (n <= 16) and loads the next word once fewer than 16 remain.
        auto consume = [&](int n) -> bool {
            bits <<= n;
            extra -= n;
            if (extra < 0) {
                if (size - cursor < 2) {
                    return false;
                }
                bits |= static_cast<uint32_t>(Load16(data + cursor)) << (-extra);
                cursor += 2;
                extra += 16;
            }
            return true;
        };

        while (pos < block_end) {
            const uint16_t entry = table[bits >> (32 - kMaxCodeLength)];
            const unsigned symbol = entry & 0x1FF;
            if (!consume(entry >> 9)) {
                return false;
            }
            if (symbol < 256) {
                out[pos++] = static_cast<uint8_t>(symbol);
                continue;
            }
            const unsigned s = symbol - 256;
            uint64_t length = s & 15;
            const int distance_bits = static_cast<int>(s >> 4);
            if (length == 15) {
                if (cursor >= size) {
                    return false;
                }
                length = data[cursor++];
                if (length == 255) {
                    if (size - cursor < 2) {
                        return false;
                    }
                    length = Load16(data + cursor);
                    cursor += 2;
                    if (length == 0) {
                        if (size - cursor < 4) {
                            return false;
                        }
                        length = Load32(data + cursor);
                        cursor += 4;
                    }
                    // The long forms hold the whole length minus 3; anything shorter than 15
                    // would have fitted the symbol's own nibble and marks a corrupt stream.
                    if (length < 15) {
                        return false;
                    }
                } else {
                    length += 15;
                }
            }
            length += 3;
            size_t distance = size_t{1} << distance_bits;
            if (distance_bits > 0) {
                distance += bits >> (32 - distance_bits);
                if (!consume(distance_bits)) {
                    return false;
                }
            }
            if (distance > pos || length > end - pos) {
                return false;
            }
            CopyMatch(out, pos, distance, static_cast<size_t>(length));
            pos += static_cast<size_t>(length);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Encoder

// Uncompressed bytes per chunk the writer uses. Chunks are independent streams; 1 MiB keeps the
// cost of restarting the match history negligible while a chunk that does not shrink (already
// compressed media inside a game file) is stored without dragging its neighbours along.
constexpr size_t kChunkSize = size_t{1} << 20;
constexpr size_t kWindow = 65535;  // the largest distance a match symbol can express
constexpr size_t kMinMatch = 3;
// Chains are keyed by 4 bytes, not 3: in data with a small alphabet (palettes, flags, text) a
// 3-byte key puts most positions on a few very long chains full of short matches, so the same
// search budget finds longer matches and runs faster with 4. Matches of 3 still come out where
// a candidate shares only its first 3 bytes.
constexpr size_t kHashBytes = 4;
constexpr int kHashBits = 15;
constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();
// Matcher effort, in the spirit of zlib's level 6: follow at most kMaxChain candidates, a
// quarter of them when the previous match is already kGoodLength long, stop looking once a match
// reaches kNiceLength, and only look one position further for a longer match while the current
// one is shorter than kMaxLazy.
constexpr int kMaxChain = 32;
constexpr size_t kGoodLength = 16;
constexpr size_t kMaxLazy = 32;
constexpr size_t kNiceLength = 128;
// A 3-byte match costs a symbol plus up to 15 distance bits, more than three literals once the
// distance gets long.
constexpr size_t kFarMinMatch = 4096;

void Store16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put64(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// One parsed item: a literal byte (length 0) or a match.
struct Item {
    uint32_t length;
    uint32_t value;  // the literal, or the match distance
};

struct Match {
    size_t length = 0;
    size_t distance = 0;
};

// Hash chains over one chunk: head_ holds the newest position per 3-byte hash, prev_ links each
// position to the previous one with the same hash, in a ring as large as the window.
class MatchFinder {
public:
    void Reset(const uint8_t* data, size_t size) {
        data_ = data;
        size_ = size;
        head_.fill(kNoPosition);
    }

    void Insert(size_t pos) {
        if (size_ - pos < kHashBytes) {
            return;
        }
        const uint32_t h = Hash(pos);
        prev_[pos & kWindow] = head_[h];
        head_[h] = static_cast<uint32_t>(pos);
    }

    // Inserts `pos` and returns the longest match there that beats `at_least` bytes.
    Match FindAndInsert(size_t pos, size_t at_least) {
        Match best;
        if (size_ - pos < kHashBytes) {
            return best;
        }
        const uint32_t h = Hash(pos);
        uint32_t candidate = head_[h];
        prev_[pos & kWindow] = candidate;
        head_[h] = static_cast<uint32_t>(pos);

        const uint8_t* current = data_ + pos;
        const size_t limit = size_ - pos;
        size_t best_length = std::max(at_least, kMinMatch - 1);
        if (best_length >= limit) {
            return best;
        }
        int chain = at_least >= kGoodLength ? kMaxChain / 4 : kMaxChain;
        while (candidate < pos && pos - candidate <= kWindow && chain-- > 0) {
            const uint8_t* earlier = data_ + candidate;
            // Checking the byte that would make the match longer rejects most candidates early.
            if (earlier[best_length] == current[best_length] && earlier[0] == current[0] &&
                earlier[1] == current[1]) {
                const size_t length = MatchLength(earlier, current, limit);
                if (length > best_length) {
                    best_length = length;
                    best.length = length;
                    best.distance = pos - candidate;
                    if (length >= kNiceLength || length == limit) {
                        break;
                    }
                }
            }
            const uint32_t next = prev_[candidate & kWindow];
            if (next >= candidate) {
                break;  // the ring slot was reused by a newer position
            }
            candidate = next;
        }
        if (best.length == kMinMatch && best.distance > kFarMinMatch) {
            best = {};
        }
        return best;
    }

private:
    uint32_t Hash(size_t pos) const {
        const uint8_t* p = data_ + pos;
        const uint32_t v = Load32(p);
        return (v * 2654435761u) >> (32 - kHashBits);
    }

    static size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t limit) {
        size_t n = 0;
        while (limit - n >= 8) {
            uint64_t x;
            uint64_t y;
            std::memcpy(&x, a + n, 8);
            std::memcpy(&y, b + n, 8);
            if (x != y) {
                return n + static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3);
            }
            n += 8;
        }
        while (n < limit && a[n] == b[n]) {
            ++n;
        }
        return n;
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    std::array<uint32_t, size_t{1} << kHashBits> head_{};
    std::array<uint32_t, kWindow + 1> prev_{};
};

// Greedy parsing with one step of lazy evaluation: a match is deferred by a literal when the
// next position starts a longer one.
void Parse(const uint8_t* data, size_t size, MatchFinder& finder, std::vector<Item>& items) {
    items.clear();
    finder.Reset(data, size);
    size_t pos = 0;
    while (pos < size) {
        Match match = finder.FindAndInsert(pos, 0);
        if (match.length == 0) {
            items.push_back({0, data[pos]});
            ++pos;
            continue;
        }
        size_t inserted = pos + 1;
        while (match.length < kMaxLazy && pos + 1 < size) {
            const Match next = finder.FindAndInsert(pos + 1, match.length);
            inserted = pos + 2;
            if (next.length <= match.length) {
                break;
            }
            items.push_back({0, data[pos]});
            ++pos;
            match = next;
        }
        items.push_back({static_cast<uint32_t>(match.length), static_cast<uint32_t>(match.distance)});
        const size_t end = pos + match.length;
        for (size_t p = inserted; p < end; ++p) {
            finder.Insert(p);
        }
        pos = end;
    }
}

// Writes bits most significant first into 16-bit little-endian words. The decoder keeps one word
// of look-ahead, so two word slots are reserved ahead of the byte cursor: extra length bytes go
// at the cursor, exactly where the decoder's byte position stands when it reads them.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : out_(out) {}

    void Start(size_t at) {
        seq1_ = at;
        seq2_ = at + 2;
        next_ = at + 4;
        bits_ = 0;
        count_ = 0;
    }

    void Bits(uint32_t value, int n) {
        bits_ = (bits_ << n) | value;
        count_ += n;
        if (count_ > 16) {
            count_ -= 16;
            Store16(out_ + seq1_, bits_ >> count_);
            seq1_ = seq2_;
            seq2_ = next_;
            next_ += 2;
        }
    }

    void Byte(uint8_t value) { out_[next_++] = value; }

    // Flushes the partial word and the extra zero word the decoder reads ahead; returns the end.
    size_t Finish() {
        Store16(out_ + seq1_, bits_ << (16 - count_));
        Store16(out_ + seq2_, 0);
        return next_;
    }

private:
    uint8_t* out_;
    size_t seq1_ = 0;
    size_t seq2_ = 0;
    size_t next_ = 0;
    uint32_t bits_ = 0;
    int count_ = 0;
};

unsigned MatchSymbol(const Item& item, int& distance_bits) {
    distance_bits = std::bit_width(item.value) - 1;
    const uint32_t length_code = std::min<uint32_t>(item.length - 3, 15);
    return 256 + (static_cast<unsigned>(distance_bits) << 4) + length_code;
}

// Writes one block (table and symbols) at `at`; returns the position after it.
size_t WriteBlock(std::span<const Item> items, bool end_of_stream, uint8_t* out, size_t at) {
    std::array<uint32_t, kSymbolCount> freq{};
    for (const Item& item : items) {
        int distance_bits = 0;
        ++freq[item.length == 0 ? item.value : MatchSymbol(item, distance_bits)];
    }
    if (end_of_stream) {
        ++freq[kEndOfStreamSymbol];
    }
    const std::array<uint8_t, kSymbolCount> lengths = XpressHuffmanCodeLengths(freq);
    std::array<uint16_t, kSymbolCount> codes{};
    std::array<uint32_t, kMaxCodeLength + 2> next_code{};
    {
        std::array<uint32_t, kMaxCodeLength + 1> count{};
        for (uint8_t len : lengths) {
            ++count[len];
        }
        count[0] = 0;
        uint32_t code = 0;
        for (int len = 1; len <= kMaxCodeLength; ++len) {
            code = (code + count[len - 1]) << 1;
            next_code[len] = code;
        }
        for (int s = 0; s < kSymbolCount; ++s) {
            if (lengths[s] != 0) {
                codes[s] = static_cast<uint16_t>(next_code[lengths[s]]++);
            }
        }
    }
    for (size_t i = 0; i < kTableBytes; ++i) {
        out[at + i] = static_cast<uint8_t>(lengths[2 * i] | (lengths[2 * i + 1] << 4));
    }
    BitWriter writer(out);
    writer.Start(at + kTableBytes);
    for (const Item& item : items) {
        if (item.length == 0) {
            writer.Bits(codes[item.value], lengths[item.value]);
            continue;
        }
        int distance_bits = 0;
        const unsigned symbol = MatchSymbol(item, distance_bits);
        writer.Bits(codes[symbol], lengths[symbol]);
        const uint32_t length = item.length - 3;
        if (length >= 15) {
            if (length - 15 < 255) {
                writer.Byte(static_cast<uint8_t>(length - 15));
            } else {
                writer.Byte(255);
                const uint32_t word = length <= 0xFFFF ? length : 0;
                writer.Byte(static_cast<uint8_t>(word));
                writer.Byte(static_cast<uint8_t>(word >> 8));
                if (word == 0) {
                    for (int i = 0; i < 4; ++i) {
                        writer.Byte(static_cast<uint8_t>(length >> (8 * i)));
                    }
                }
            }
        }
        if (distance_bits > 0) {
            writer.Bits(item.value - (uint32_t{1} << distance_bits), distance_bits);
        }
    }
    if (end_of_stream) {
        writer.Bits(codes[kEndOfStreamSymbol], lengths[kEndOfStreamSymbol]);
    }
    return writer.Finish();
}

// Room a chunk's stream may need: at most 15 bits per literal and 30 bits plus 7 bytes per
// match of 3 or more bytes stay under 2 bytes per input byte; each block adds its table and a
// few words, and one block more may carry only the end-of-stream symbol.
size_t StreamBound(size_t size) { return 2 * size + (size / kBlockSize + 3) * (kTableBytes + 16) + 64; }

// Compresses one chunk into `out` (StreamBound bytes); returns the stream's length. Blocks end
// where the decoder will look for the next table: at the first item boundary 64 KiB or more
// past the block's start. The end-of-stream symbol follows the last item, in a block of its own
// when the last block is already full, as Windows writes it.
size_t CompressChunk(std::span<const uint8_t> chunk, MatchFinder& finder, std::vector<Item>& items, uint8_t* out) {
    Parse(chunk.data(), chunk.size(), finder, items);
    size_t at = 0;
    size_t first = 0;
    while (true) {
        size_t block_bytes = 0;
        size_t last = first;
        while (last < items.size() && block_bytes < kBlockSize) {
            block_bytes += items[last].length == 0 ? 1 : items[last].length;
            ++last;
        }
        const bool final_items = last == items.size();
        const bool end_here = final_items && block_bytes < kBlockSize;
        at = WriteBlock(std::span(items).subspan(first, last - first), end_here, out, at);
        if (final_items) {
            if (!end_here) {
                at = WriteBlock({}, true, out, at);
            }
            return at;
        }
        first = last;
    }
}

}  // namespace

std::optional<size_t> XpressHuffmanDecompress(std::span<const uint8_t> input, std::span<uint8_t> output) {
    if (input.size() < kHeaderSize) {
        return std::nullopt;
    }
    const uint8_t* header = input.data();
    if (Load32(header) != kMagic || Load16(header + 4) != kHeaderSize ||
        header[7] != kAlgorithmXpressHuffman || header[6] != HeaderCheckByte(header)) {
        return std::nullopt;
    }
    const uint64_t total = Load64(header + 8);
    const uint64_t chunk_size = Load64(header + 16);
    if (total > output.size()) {
        return std::nullopt;
    }
    if (total == 0) {
        // The layout Windows writes for an empty input is not confirmed, so whatever follows
        // the header of an empty stream is not judged: there is nothing to decode either way.
        return size_t{0};
    }
    if (chunk_size == 0 || chunk_size > total) {
        return std::nullopt;
    }

    DecodeTable table;
    size_t cursor = kHeaderSize;
    size_t pos = 0;
    const auto total_size = static_cast<size_t>(total);
    while (pos < total_size) {
        const size_t chunk_out = static_cast<size_t>(std::min<uint64_t>(chunk_size, total_size - pos));
        if (input.size() - cursor < 4) {
            return std::nullopt;
        }
        const size_t chunk_in = Load32(input.data() + cursor);
        cursor += 4;
        if (input.size() - cursor < chunk_in) {
            return std::nullopt;
        }
        const auto chunk = input.subspan(cursor, chunk_in);
        cursor += chunk_in;
        if (chunk_in == chunk_out) {
            std::memcpy(output.data() + pos, chunk.data(), chunk_out);
        } else if (!DecodeStream(chunk, output.data(), pos, pos + chunk_out, table)) {
            return std::nullopt;
        }
        pos += chunk_out;
    }
    if (cursor != input.size()) {
        return std::nullopt;  // bytes after the last chunk: the lengths do not describe this buffer
    }
    return total_size;
}

}  // namespace Tav::Launcher

namespace Tav::Launcher {

struct XpressHuffmanEncoder::State {
    MatchFinder finder;
    std::vector<Item> items;
    std::vector<uint8_t> stream;
};

XpressHuffmanEncoder::XpressHuffmanEncoder(uint64_t total)
    : chunk_size_(static_cast<size_t>(std::min<uint64_t>(total, kChunkSize))) {
    Put64(header_, kMagic, 4);
    Put64(header_, kHeaderSize, 2);
    Put64(header_, 0, 1);
    Put64(header_, kAlgorithmXpressHuffman, 1);
    Put64(header_, total, 8);
    Put64(header_, chunk_size_, 8);
    header_[6] = HeaderCheckByte(header_.data());
}

XpressHuffmanEncoder::~XpressHuffmanEncoder() = default;

std::span<const uint8_t> XpressHuffmanEncoder::Chunk(std::span<const uint8_t> chunk) {
    if (!state_) {
        state_ = std::make_unique<State>();
        state_->items.reserve(chunk_size_);
        state_->stream.resize(StreamBound(chunk_size_) + 4);
    }
    uint8_t* const out = state_->stream.data();
    const size_t length = CompressChunk(chunk, state_->finder, state_->items, out + 4);
    // A stream as long as the chunk would read as a stored chunk, so it must be shorter.
    if (length < chunk.size()) {
        Store16(out, static_cast<uint32_t>(length));
        Store16(out + 2, static_cast<uint32_t>(length >> 16));
        return {out, length + 4};
    }
    Store16(out, static_cast<uint32_t>(chunk.size()));
    Store16(out + 2, static_cast<uint32_t>(chunk.size() >> 16));
    std::memcpy(out + 4, chunk.data(), chunk.size());
    return {out, chunk.size() + 4};
}

std::vector<uint8_t> XpressHuffmanCompress(std::span<const uint8_t> input) {
    const size_t total = input.size();
    XpressHuffmanEncoder encoder(total);
    const size_t chunk_size = encoder.ChunkSize();
    std::vector<uint8_t> out(encoder.Header().begin(), encoder.Header().end());
    // Stored chunks bound the result: the header, every byte, and a length per chunk.
    const size_t chunks = chunk_size == 0 ? 0 : (total + chunk_size - 1) / chunk_size;
    out.reserve(kHeaderSize + total + 4 * chunks);
    for (size_t pos = 0; pos < total; pos += chunk_size) {
        const std::span<const uint8_t> piece = encoder.Chunk(input.subspan(pos, std::min(chunk_size, total - pos)));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

}  // namespace Tav::Launcher

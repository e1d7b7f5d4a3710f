#include "patching/xpress_huffman.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace Tav::Launcher {
namespace {

constexpr uint32_t kMagic = 0xC0E5510A;
constexpr uint16_t kHeaderSize = 0x18;
constexpr uint8_t kAlgorithmXpressHuffman = 4;

constexpr int kSymbolCount = 512;
constexpr int kMaxCodeLength = 15;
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

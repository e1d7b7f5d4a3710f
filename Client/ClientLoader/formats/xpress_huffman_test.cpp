/*
 * Exercises the XPRESS Huffman decoder and encoder through known-answer vectors, fuzzer seeds,
 * hand-built defective streams and round trips. Header, AppendChunk and Frame assemble the buffer
 * framing: a 24-byte header holding a check byte, then chunks each prefixed by a 4-byte length.
 * Decode runs the decompressor into a buffer of a chosen capacity and trims it to the size
 * reported. StreamBuilder lays out a raw stream by hand: a 256-byte table of 4-bit code lengths,
 * then 16-bit bit words mixed with literal bytes. Vectors come from JSON files under testdata
 * beside this source, parsed by the small reader below.
 */
#include "formats/xpress_huffman.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Testing/seed_corpus.h"
#include "Testing/source_path.h"
#include "formats/sha256.h"

namespace Tav::Launcher {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Takes two digits per byte, high nibble first, in either case, so "0aF" gives {0x0A}: the loop
// needs i + 1 < size, so an odd trailing digit is dropped, while any other character throws.
Bytes FromHex(std::string_view hex) {
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("bad hex digit");
    };
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
    }
    return out;
}

// Appends the low `bytes` bytes of value, least significant first; Put(out, 0x18, 2) appends 0x18
// then 0x00.
void Put(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A reflected CRC-32 (polynomial 0xEDB88320, start all ones, final inversion) over header bytes 0
// to 23, skipping byte 6 where the result is stored, so it can be recomputed over a header already
// holding one; the header must have at least 24 bytes.
uint8_t CheckByte(const Bytes& header) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < 24; ++i) {
        if (i == 6) continue;
        crc ^= header[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return static_cast<uint8_t>(~crc);
}

// A buffer-mode header for `total` bytes in chunks of `chunk_size`, check byte filled in.
Bytes Header(uint64_t total, uint64_t chunk_size) {
    Bytes out;
    // Offsets: 0 magic, 4 header size (24, the bytes written here), 6 check byte, 7 algorithm, 8
    // total size, 16 chunk size; RejectsBadFraming edits bytes at these offsets.
    Put(out, 0xC0E5510A, 4);
    Put(out, 0x18, 2);
    Put(out, 0, 1);
    Put(out, 4, 1);
    Put(out, total, 8);
    Put(out, chunk_size, 8);
    // Filled in last, because the check byte covers every other header byte.
    out[6] = CheckByte(out);
    return out;
}

void AppendChunk(Bytes& out, const Bytes& chunk) {
    // In a single-chunk buffer this length sits at offset 24, which the "chunk length past the
    // end" case changes.
    Put(out, chunk.size(), 4);
    out.insert(out.end(), chunk.begin(), chunk.end());
}

// A raw stream framed as the single chunk of a buffer.
Bytes Frame(const Bytes& raw, uint64_t total) {
    // Total and chunk size are equal, so the raw stream is the only chunk and must yield exactly
    // `total` bytes.
    Bytes out = Header(total, total);
    AppendChunk(out, raw);
    return out;
}

// The decoder gets `capacity` bytes to fill; on success the vector shrinks to the size it
// returned, on failure the result is empty.
std::optional<Bytes> Decode(const Bytes& packed, size_t capacity) {
    Bytes out(capacity);
    auto size = XpressHuffmanDecompress(packed, out);
    if (!size) return std::nullopt;
    out.resize(*size);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The known-answer vectors, read from the shared test data with a minimal JSON reader (the file
// holds only objects, arrays, strings and integers).

struct JsonValue {
    // Only one of the three is filled for a given value; numbers keep their digits as text, so
    // callers convert them with std::stoull.
    std::string text;                          // strings and numbers
    std::map<std::string, JsonValue> members;  // objects
    std::vector<JsonValue> items;              // arrays
};

class JsonReader {
public:
    explicit JsonReader(std::string text) : text_(std::move(text)) {}

    // Recursive descent; after each member or item one comma is skipped if present. Each text_.at
    // throws std::out_of_range when the text ends inside a value.
    JsonValue Read() {
        Skip();
        JsonValue value;
        const char c = text_.at(pos_);
        if (c == '{') {
            ++pos_;
            Skip();
            while (text_.at(pos_) != '}') {
                std::string key = ReadString();
                Skip();
                Expect(':');
                // A repeated key keeps the value read last.
                value.members[key] = Read();
                Skip();
                if (text_.at(pos_) == ',') ++pos_;
                Skip();
            }
            // Steps past the closing brace; the array branch does the same for its bracket.
            ++pos_;
        } else if (c == '[') {
            ++pos_;
            Skip();
            while (text_.at(pos_) != ']') {
                value.items.push_back(Read());
                Skip();
                if (text_.at(pos_) == ',') ++pos_;
                Skip();
            }
            ++pos_;
        } else if (c == '"') {
            value.text = ReadString();
        } else {
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                value.text += text_[pos_++];
            }
        }
        return value;
    }

private:
    void Skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    void Expect(char c) {
        if (text_.at(pos_++) != c) throw std::runtime_error("unexpected JSON");
    }
    // Leaves pos_ just past the closing quote; an unterminated string throws from text_.at.
    std::string ReadString() {
        Expect('"');
        std::string out;
        while (text_.at(pos_) != '"') {
            if (text_[pos_] == '\\') ++pos_;  // an escaped character stands for itself
            out += text_.at(pos_++);
        }
        ++pos_;
        return out;
    }

    std::string text_;
    size_t pos_ = 0;
};

// The vectors of one file in testdata/ beside this source, whatever the working folder.
std::vector<JsonValue> LoadVectors(std::string_view file = "xpress_huff_vectors.json") {
    // The path is built from this source file's folder, so the test does not depend on the working
    // folder.
    const std::filesystem::path path = Tav::Testing::SourceFolder(__FILE__) / "testdata" / file;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The top-level object must hold a "vectors" array; otherwise members.at throws and the test
    // errors out.
    return JsonReader(std::move(text)).Read().members.at("vectors").items;
}

Bytes Alphabet(size_t length) {
    Bytes out(length);
    // Cycles through 'a' to 'z', so Alphabet(28) ends "yzab".
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>('a' + i % 26);
    return out;
}

// The single-block vectors, and the multi-block ones of an independent encoder: matches that
// reach back across a block boundary and run past the 65,536-byte point, and each new table read
// at the byte cursor. A decoder with another block size fails the latter.
TEST(XpressHuffmanTest, DecodesEveryKnownAnswerVector) {
    std::vector<JsonValue> vectors = LoadVectors();
    const std::vector<JsonValue> multiBlock = LoadVectors("xpress_huff_multiblock.json");
    // Exactly two multi-block vectors are expected, so a missing or extra entry fails here rather
    // than passing silently.
    ASSERT_EQ(multiBlock.size(), 2u);
    vectors.insert(vectors.end(), multiBlock.begin(), multiBlock.end());
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.members.at("name").text);
        const Bytes raw = FromHex(vector.members.at("compressed").text);
        const auto& m = vector.members;
        // Text vectors give their length by the text itself; the larger ones state plain_length
        // and are checked by pattern or SHA-256 digest instead.
        const size_t length = m.contains("plain_text") ? m.at("plain_text").text.size()
                                                        : std::stoull(m.at("plain_length").text);
        // Capacity one byte above the size, as a packed copy is unpacked.
        const auto plain = Decode(Frame(raw, length), length + 1);
        ASSERT_TRUE(plain.has_value());
        ASSERT_EQ(plain->size(), length);
        if (m.contains("plain_text")) {
            EXPECT_EQ(*plain, ToBytes(m.at("plain_text").text));
        }
        if (m.contains("plain_pattern")) {
            EXPECT_TRUE(*plain == Alphabet(length));  // not EXPECT_EQ: no 64 MiB diff on failure
        } else {
            EXPECT_EQ(Sha256Digest(std::span<const uint8_t>(*plain)), m.at("plain_sha256").text);
        }
        // The same stream declared one byte longer runs out of symbols or input and fails.
        EXPECT_FALSE(Decode(Frame(raw, length + 1), length + 1).has_value());
    }
}

// The fuzzer's seeds are named after their defect; only the "valid..." ones decode. A seed is the
// output capacity in its first three bytes (little-endian, as the fuzzer reads it), then a packed
// buffer.
TEST(XpressHuffmanTest, SeedsBehaveAsNamed) {
    // Each seed file is decoded and its outcome compared with the behaviour its name promises.
    Tav::Testing::ExpectSeedsBehaveAsNamed(
        Tav::Testing::SourceFolder(__FILE__) / "testdata/xpress_huffman",
        [](std::string_view seed) {
            // Too short to hold the capacity, so it counts as not decoding.
            if (seed.size() < 3) return false;
            const Bytes bytes(seed.begin(), seed.end());
            // The same 22-bit little-endian capacity as the fuzzer: bytes 1A 00 00 give 26, and
            // the largest is 0x3FFFFF, 4,194,303.
            const size_t capacity = (bytes[0] | (bytes[1] << 8) | (bytes[2] << 16)) & 0x3FFFFF;
            return Decode(Bytes(bytes.begin() + 3, bytes.end()), capacity).has_value();
        });
}

TEST(XpressHuffmanTest, ReadsSeveralChunksMixingStoredAndCompressed) {
    const auto vectors = LoadVectors();
    const Bytes alphabet = FromHex(vectors.at(0).members.at("compressed").text);  // 26 bytes
    // Total 83 in chunks of 26 means four chunks of 26, 26, 26 and 5 bytes.
    Bytes packed = Header(26 * 3 + 5, 26);
    AppendChunk(packed, alphabet);
    AppendChunk(packed, Alphabet(26));  // stored: length equals the chunk's size
    AppendChunk(packed, alphabet);
    AppendChunk(packed, ToBytes("12345"));  // short last chunk, stored
    // Capacity 200 is far above 83, so only the chunk contents can decide the result.
    const auto plain = Decode(packed, 200);
    ASSERT_TRUE(plain.has_value());
    Bytes expected = Alphabet(26 * 3);
    for (char c : std::string("12345")) expected.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(*plain, expected);
}

// ---------------------------------------------------------------------------------------------
// Header and framing defects.

TEST(XpressHuffmanTest, RejectsBadFraming) {
    // Vector 0 framed as a 26-byte buffer; the assertion below makes sure every case starts from a
    // valid input.
    const Bytes good = Frame(FromHex(LoadVectors().at(0).members.at("compressed").text), 26);
    ASSERT_TRUE(Decode(good, 26).has_value());

    // Copies the good buffer, applies one change and, when asked, recomputes the check byte, so
    // the named defect is the only one present.
    auto with = [&](auto change, bool fix_check) {
        Bytes b = good;
        change(b);
        if (fix_check) b[6] = CheckByte(b);
        return b;
    };
    // Capacities are raised where the change grows the declared size (27 and 52), so capacity
    // cannot be the reason for failure; only "total above capacity" uses a capacity one short.
    const struct {
        const char* name;
        Bytes packed;
        size_t capacity;
    } cases[] = {
        {"empty input", {}, 26},
        {"header cut short", Bytes(good.begin(), good.begin() + 23), 26},
        {"bad magic", with([](Bytes& b) { b[0] ^= 1; }, true), 26},
        {"header size 0x19", with([](Bytes& b) { b[4] = 0x19; }, true), 26},
        {"check byte wrong", with([](Bytes& b) { b[6] ^= 0x80; }, false), 26},
        {"check byte stale after total changed", with([](Bytes& b) { b[8] = 25; }, false), 26},
        {"algorithm 3 (xpress)", with([](Bytes& b) { b[7] = 3; }, true), 26},
        {"chunk size zero", with([](Bytes& b) { b[16] = 0; }, true), 26},
        {"chunk size above total", with([](Bytes& b) { b[16] = 27; }, true), 27},
        {"total above capacity", good, 25},
        {"chunk length past the end", with([](Bytes& b) { b[24] += 1; }, false), 26},
        {"byte after the last chunk", with([](Bytes& b) { b.push_back(0); }, false), 26},
        {"second chunk missing", with([](Bytes& b) { b[8] = 52; b[16] = 26; }, true), 52},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Decode(c.packed, c.capacity).has_value());
    }
}

// ---------------------------------------------------------------------------------------------
// Stream defects, built by hand. A stream with symbols 'a' (1 bit), and one match symbol.

struct StreamBuilder {
    // Starts as the 256-byte length table, two symbols per byte with the even symbol in the low
    // nibble: 'a' (97) with length 1 sets byte 48 to 0x10.
    Bytes bytes;
    uint32_t acc = 0;
    int count = 0;
    // Offsets of the two reserved 16-bit word slots; the next full word goes to seq1, so a word is
    // always reserved ahead of any bytes added by Byte.
    size_t seq1 = 0, seq2 = 0;

    explicit StreamBuilder(const std::map<int, int>& lengths) {
        bytes.assign(256, 0);
        for (auto [symbol, len] : lengths) bytes[symbol / 2] |= static_cast<uint8_t>(len << (4 * (symbol % 2)));
        seq1 = 256;
        seq2 = 258;
        bytes.resize(260);
    }
    void Bits(uint32_t value, int n) {
        acc = (acc << n) | value;
        count += n;
        // Once more than 16 bits are pending, the oldest 16 go into seq1 as a little-endian word,
        // seq2 moves up and a new slot is reserved at the end.
        if (count > 16) {
            count -= 16;
            bytes[seq1] = static_cast<uint8_t>(acc >> count);
            bytes[seq1 + 1] = static_cast<uint8_t>(acc >> (count + 8));
            seq1 = seq2;
            seq2 = bytes.size();
            bytes.resize(bytes.size() + 2);
        }
    }
    void Byte(uint8_t b) { bytes.push_back(b); }
    Bytes Finish() {
        // Left-aligns the pending bits with zero padding: bits 0 then 1 give 0x4000, stored as 00
        // 40 at offset 256, while the second word stays zero.
        const uint32_t word = (acc << (16 - count)) & 0xFFFF;
        bytes[seq1] = static_cast<uint8_t>(word);
        bytes[seq1 + 1] = static_cast<uint8_t>(word >> 8);
        return bytes;
    }
};

TEST(XpressHuffmanTest, RejectsCorruptStreams) {
    // Symbol 'a' gets code 0, match symbol 256 + (D << 4) + L gets code 1.
    auto stream = [](int match_symbol, auto body) {
        StreamBuilder s({{'a', 1}, {match_symbol, 1}});
        body(s);
        return s.Finish();
    };
    const int dist1_len3 = 256;                 // distance 1 (no extra bits), length 3
    const int dist2_len3 = 256 + (1 << 4);      // distance 2 + 1 bit
    const int dist1_long = 256 + 15;            // length from the byte stream
    // Sanity: "a" then a match of 3 at distance 1 decodes to "aaaa".
    const Bytes good = stream(dist1_len3, [](StreamBuilder& s) { s.Bits(0, 1); s.Bits(1, 1); });
    ASSERT_EQ(Decode(Frame(good, 4), 4), ToBytes("aaaa"));

    // Code lengths 1,1,1 have a Kraft sum of 3/2, length 1 alone 1/2, and 1,2,3 give 7/8, so each
    // table is over- or undersubscribed.
    const struct {
        const char* name;
        Bytes raw;
        size_t total;
    } cases[] = {
        {"table all zero", Bytes(300, 0), 4},
        {"table oversubscribed", [] { StreamBuilder s({{'a', 1}, {'b', 1}, {'c', 1}}); return s.Finish(); }(), 1},
        {"table undersubscribed", [] { StreamBuilder s({{'a', 1}}); return s.Finish(); }(), 1},
        {"table undersubscribed by one code",
         [] { StreamBuilder s({{'a', 1}, {'b', 2}, {'c', 3}}); return s.Finish(); }(), 1},
        {"distance before start", stream(dist1_len3, [](StreamBuilder& s) { s.Bits(1, 1); }), 3},
        {"distance 3 after 1 byte", stream(dist2_len3, [](StreamBuilder& s) { s.Bits(0, 1); s.Bits(1, 1); s.Bits(1, 1); }), 4},
        {"match past the end", stream(dist1_len3, [](StreamBuilder& s) { s.Bits(0, 1); s.Bits(1, 1); }), 3},
        {"16-bit length below 15",
         stream(dist1_long, [](StreamBuilder& s) { s.Bits(0, 1); s.Bits(1, 1); s.Byte(255); s.Byte(14); s.Byte(0); }), 100},
        {"truncated before the table ends", Bytes(good.begin(), good.begin() + 200), 4},
        {"truncated in the bit words", Bytes(good.begin(), good.begin() + 258), 4},
        {"truncated before a length byte",
         stream(dist1_long, [](StreamBuilder& s) { s.Bits(0, 1); s.Bits(1, 1); }), 100},
    };
    // Each raw stream is framed as a single chunk of `total` bytes with exactly that capacity.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Decode(Frame(c.raw, c.total), c.total).has_value());
    }
}

TEST(XpressHuffmanTest, ReadsByteAndWordLengthForms) {
    // 'a' then one match at distance 1 whose length needs the byte, 16-bit and 32-bit forms.
    const struct {
        uint64_t length;
    } cases[] = {{18}, {272}, {273}, {65538}, {65539}, {300000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        StreamBuilder s({{'a', 1}, {256 + 15, 1}});
        s.Bits(0, 1);
        s.Bits(1, 1);
        // The match length minus 3 is v: below 270 (v - 15 < 255) one byte holds v - 15; 255 then
        // a 16-bit v covers up to 65535; 255, a zero 16-bit word and a 32-bit v cover the rest. So
        // 272 gives byte 254, 273 needs the 16-bit form and 65539 the 32-bit form.
        const uint64_t v = c.length - 3;
        if (v - 15 < 255) {
            s.Byte(static_cast<uint8_t>(v - 15));
        } else {
            s.Byte(255);
            if (v <= 0xFFFF) {
                s.Byte(static_cast<uint8_t>(v));
                s.Byte(static_cast<uint8_t>(v >> 8));
            } else {
                for (int i = 0; i < 2; ++i) s.Byte(0);
                for (int i = 0; i < 4; ++i) s.Byte(static_cast<uint8_t>(v >> (8 * i)));
            }
        }
        // One literal 'a' plus the match, all repeating 'a' at distance 1.
        const size_t total = static_cast<size_t>(c.length) + 1;
        const auto plain = Decode(Frame(s.Finish(), total), total);
        ASSERT_TRUE(plain.has_value());
        EXPECT_TRUE(*plain == Bytes(total, 'a'));
    }
}

// ---------------------------------------------------------------------------------------------
// Round trips through the encoder.

Bytes RandomBytes(size_t size, uint32_t seed) {
    // Each byte is the low byte of one mt19937 output; the fixed seed makes the data the same
    // every run.
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Words drawn with a skewed distribution from a small vocabulary: compresses like prose.
Bytes Text(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"the", "launcher", "patch", "file", "of", "and", "to", "server",
                                         "download", "a", "build", "manifest", "player", "world", "in",
                                         "sword", "quest", "dragon", "gold", "realm", "is", "with"};
    std::mt19937 rng(seed);
    // With p = 0.18 the first words are chosen far more often; draws past the list wrap around by
    // the modulo.
    std::geometric_distribution<int> pick(0.18);
    Bytes out;
    while (out.size() < size) {
        const char* word = kWords[pick(rng) % std::size(kWords)];
        out.insert(out.end(), word, word + std::strlen(word));
        // About one separator in eleven is a newline.
        out.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    // Cuts the final word so the size is exact.
    out.resize(size);
    return out;
}

// Fixed-size records with small counters, repeated names and noisy floats, like game tables.
Bytes GameData(size_t size, uint32_t seed) {
    // Each record is 34 bytes: a 4-byte id, a value whose low 12 bits vary around 0x3F800000 (the
    // bits of 1.0f), a name zero-padded to 24 bytes and a 2-byte counter from 0 to 3.
    std::mt19937 rng(seed);
    Bytes out;
    for (uint32_t id = 0; out.size() < size; ++id) {
        Put(out, id, 4);
        Put(out, 0x3F800000u + (rng() & 0xFFF), 4);
        const std::string name = "item_" + std::to_string(rng() % 50);
        out.insert(out.end(), name.begin(), name.end());
        out.resize(out.size() + (24 - name.size()), 0);
        Put(out, rng() % 4, 2);
    }
    out.resize(size);
    return out;
}

TEST(XpressHuffmanTest, RoundTrips) {
    const struct {
        const char* name;
        Bytes plain;
        double max_ratio;  // compressed size / plain size must stay at or below this
    } cases[] = {
        {"empty", {}, 100},
        {"one byte", {0x42}, 100},
        {"tiny text", ToBytes("abcabcabd"), 100},
        {"random, stored", RandomBytes(200000, 1), 1.001},
        {"abc repeated", [] { Bytes b; for (int i = 0; i < 40000; ++i) for (char c : std::string("abc")) b.push_back(static_cast<uint8_t>(c)); return b; }(), 0.01},
        {"text over several blocks", Text(300000, 2), 0.45},
        {"text of exactly one block", Text(65536, 3), 0.6},
        {"game data over several chunks", GameData(3 * 1048576 + 12345, 5), 0.5},
        {"chunk and one stored byte", Text(1048577, 6), 0.5},
        {"run needing the 16-bit length form", Bytes(40000, 'x'), 0.01},
        {"zeros needing 32-bit lengths", Bytes(5 * 1048576, 0), 0.001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes packed = XpressHuffmanCompress(c.plain);
        if (!c.plain.empty()) {
            // The 28 bytes added equal the 24-byte header plus one 4-byte chunk length.
            EXPECT_LE(static_cast<double>(packed.size()), c.max_ratio * static_cast<double>(c.plain.size()) + 28);
        }
        // Capacity one byte above the size, so a decoder that writes past the declared size would
        // show a wrong length.
        const auto plain = Decode(packed, c.plain.size() + 1);
        ASSERT_TRUE(plain.has_value());
        EXPECT_TRUE(*plain == c.plain);
        // Skipped for empty input, where size - 1 would wrap to the largest size_t.
        if (!c.plain.empty()) {
            // The declared size is one byte more than this capacity.
            EXPECT_FALSE(Decode(packed, c.plain.size() - 1).has_value());
        }
    }
}

TEST(XpressHuffmanTest, WritesOneMebibyteChunks) {
    const Bytes plain = Text(2 * 1048576 + 10, 7);
    const Bytes packed = XpressHuffmanCompress(plain);
    ASSERT_GE(packed.size(), 24u);
    uint64_t total = 0;
    uint64_t chunk = 0;
    // Total and chunk size are read little-endian from header offsets 8 and 16.
    for (int i = 7; i >= 0; --i) total = (total << 8) | packed[8 + i];
    for (int i = 7; i >= 0; --i) chunk = (chunk << 8) | packed[16 + i];
    EXPECT_EQ(total, plain.size());
    EXPECT_EQ(chunk, 1048576u);
    EXPECT_EQ(packed[6], CheckByte(packed));
    // Three chunks, the last one 10 bytes and stored.
    size_t at = 24;
    for (int i = 0; i < 2; ++i) {
        // Each chunk starts with its 4-byte little-endian length.
        const size_t length = packed[at] | (packed[at + 1] << 8) | (packed[at + 2] << 16) | (size_t{packed[at + 3]} << 24);
        // A compressed chunk must be shorter than its plain size, since a length equal to it marks
        // a stored chunk.
        EXPECT_LT(length, 1048576u);
        at += 4 + length;
    }
    // 2 MiB + 10 bytes give two full chunks and a 10-byte third one, stored, so its bytes are the
    // plain tail.
    ASSERT_EQ(packed.size(), at + 4 + 10);
    EXPECT_EQ(packed[at], 10);
    EXPECT_TRUE(std::equal(plain.end() - 10, plain.end(), packed.end() - 10));
}

// Truncations and single-bit flips all over a valid multi-block stream either
// fail or give exactly the declared size; the sanitizers catch any access out of bounds.
TEST(XpressHuffmanTest, SurvivesTruncationsAndBitFlips) {
    // The text part alone exceeds one 65,536-byte block, so the packed data spans several blocks.
    Bytes plain = Text(70000, 8);
    const Bytes game = GameData(200000, 9);
    plain.insert(plain.end(), game.begin(), game.end());
    const Bytes packed = XpressHuffmanCompress(plain);
    ASSERT_TRUE(Decode(packed, plain.size()).has_value());

    // About 300 cut points spread evenly, at least one byte apart.
    const size_t step = std::max<size_t>(1, packed.size() / 300);
    for (size_t cut = 0; cut < packed.size(); cut += step) {
        SCOPED_TRACE(cut);
        // Every cut, the empty buffer included, must fail, because the header declares all of the
        // plain size.
        EXPECT_FALSE(Decode(Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut)), plain.size()).has_value());
    }
    std::mt19937 rng(10);
    for (int i = 0; i < 300; ++i) {
        Bytes flipped = packed;
        const size_t at = rng() % flipped.size();
        flipped[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        SCOPED_TRACE(at);
        // A flip may change the header, so the capacity is one above; any success must still give
        // exactly the original size.
        const auto out = Decode(flipped, plain.size() + 1);
        if (out) {
            EXPECT_EQ(out->size(), plain.size());
        }
    }
}

}  // namespace
}  // namespace Tav::Launcher

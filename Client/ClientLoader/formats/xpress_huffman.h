// XPRESS Huffman (LZ77+Huffman) codec with the framing the Windows Compression API writes in
// buffer mode for COMPRESS_ALGORITHM_XPRESS_HUFF, so that packed copies made on Windows unpack
// here and copies made here unpack on Windows.
//
// Buffer layout (all numbers little-endian):
//   0  u32  magic 0xC0E5510A
//   4  u16  header size, 0x18
//   6  u8   check: low byte of the CRC-32 of bytes 0-5 and 7-23
//   7  u8   algorithm, 4
//   8  u64  total uncompressed size
//   16 u64  chunk size (uncompressed bytes per chunk; the last chunk may be shorter)
//   24 ...  chunks: u32 length, then that many bytes. A chunk whose length equals its
//           uncompressed size is stored as-is; any other chunk is one raw LZ77+Huffman stream
//           of 64 KiB blocks.
//
// The writer uses chunks of 1 MiB (one shorter chunk for smaller inputs), each an independent
// stream of 64 KiB blocks ending with the end-of-stream symbol; a chunk that would not shrink is
// stored. An empty input is the header alone, with total and chunk size 0. The reader accepts
// any chunk size from 1 up to the total, so one chunk holding a long multi-block stream reads
// as well as many small chunks; matches may reach back into earlier chunks (never before the
// start of the output). A stream whose total is 0 decodes to nothing, whatever follows its
// header, as the layout Windows writes for an empty input is not known.
//
// Both functions are pure: they keep no state between calls and may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Tav::Launcher {

// Compresses `input` into a complete buffer-mode stream (header and chunks).
[[nodiscard]] std::vector<uint8_t> XpressHuffmanCompress(std::span<const uint8_t> input);

// The same stream as XpressHuffmanCompress, made piece by piece, for inputs too large to hold in
// memory at once: the header first, then one call of Chunk per ChunkSize() bytes of input, in
// order (the last piece may be shorter). Memory stays at a few MiB whatever the total.
// One object per thread.
class XpressHuffmanEncoder {
public:
    explicit XpressHuffmanEncoder(uint64_t total);
    ~XpressHuffmanEncoder();
    XpressHuffmanEncoder(const XpressHuffmanEncoder&) = delete;
    XpressHuffmanEncoder& operator=(const XpressHuffmanEncoder&) = delete;

    // The stream's 24-byte header.
    [[nodiscard]] std::span<const uint8_t> Header() const { return header_; }
    // Input bytes per chunk: 1 MiB, or the total when smaller (0 for an empty input).
    [[nodiscard]] size_t ChunkSize() const { return chunk_size_; }
    // The stream bytes of the next chunk (its length word and its data); valid until the next
    // call.
    [[nodiscard]] std::span<const uint8_t> Chunk(std::span<const uint8_t> chunk);

private:
    struct State;
    size_t chunk_size_;
    std::vector<uint8_t> header_;
    std::unique_ptr<State> state_;
};

// Decodes a buffer-mode stream into `output`, whose size is the capacity. Returns the number of
// bytes written (the header's total size) on success. Returns nothing when the stream is corrupt
// in any way (header, check byte, algorithm, Huffman tables, truncation, a distance before the
// start of the output, a match running past the end of its chunk, bytes after the last chunk)
// or when the declared total does not fit in `output`. Never reads or writes outside the two
// spans; on failure the contents of `output` are unspecified.
[[nodiscard]] std::optional<size_t> XpressHuffmanDecompress(std::span<const uint8_t> input,
                                                            std::span<uint8_t> output);

}  // namespace Tav::Launcher

// Code lengths for one block of the XPRESS Huffman format: 512 symbols (256 literals and 256
// match symbols), at most 15 bits per code, and a set of lengths that fills the code space
// exactly, since decoders reject any other table. Pure function; any thread.
#pragma once

#include <array>
#include <cstdint>

namespace Tav::Launcher {

inline constexpr int kXpressSymbolCount = 512;
inline constexpr int kXpressMaxCodeLength = 15;

// Lengths for the symbols with a nonzero frequency (0 for the others): Huffman-optimal when no
// code would exceed 15 bits, close to optimal otherwise; more frequent symbols never get longer
// codes. A lone used symbol gets a 1-bit code and a 1-bit partner (symbol 0, or 1 when the lone
// symbol is 0) so that the table stays complete. All frequencies zero gives all lengths zero.
[[nodiscard]] std::array<uint8_t, kXpressSymbolCount> XpressHuffmanCodeLengths(
    const std::array<uint32_t, kXpressSymbolCount>& freq);

}  // namespace Tav::Launcher

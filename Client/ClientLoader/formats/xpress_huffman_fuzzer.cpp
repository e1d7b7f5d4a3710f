// Fuzzes the XPRESS Huffman decoder. The first three bytes choose the output capacity, so that
// declared sizes above, at and below it are all reached; the rest is the packed buffer. Output
// that decodes is compressed again and must decode to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/xpress_huffman.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMaxInput = 1 << 20;
    if (size < 3 || size > kMaxInput) {
        return 0;
    }
    // Up to 4 MiB of output: enough for several blocks and chunks, small enough to stay fast.
    const size_t capacity = (data[0] | (data[1] << 8) | (data[2] << 16)) & 0x3FFFFF;
    std::vector<uint8_t> output(capacity);
    const auto written = Tav::Launcher::XpressHuffmanDecompress(std::span(data + 3, size - 3), output);
    if (!written) {
        return 0;
    }
    if (*written > capacity) {
        __builtin_trap();
    }
    // Whatever decoded must survive a round trip through the encoder.
    const std::span<const uint8_t> plain(output.data(), *written);
    const auto packed = Tav::Launcher::XpressHuffmanCompress(plain);
    std::vector<uint8_t> again(plain.size());
    const auto rewritten = Tav::Launcher::XpressHuffmanDecompress(packed, again);
    if (!rewritten || *rewritten != plain.size() || !std::equal(again.begin(), again.end(), plain.begin())) {
        __builtin_trap();
    }
    return 0;
}

// Fuzzes the XPRESS Huffman decoder. The first three bytes choose the output capacity, so that
// declared sizes above, at and below it are all reached; the rest is the packed buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "patching/xpress_huffman.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMaxInput = 1 << 20;
    if (size < 3 || size > kMaxInput) {
        return 0;
    }
    // Up to 4 MiB of output: enough for several blocks and chunks, small enough to stay fast.
    const size_t capacity = (data[0] | (data[1] << 8) | (data[2] << 16)) & 0x3FFFFF;
    std::vector<uint8_t> output(capacity);
    const auto written = Tav::Launcher::XpressHuffmanDecompress(std::span(data + 3, size - 3), output);
    if (written && *written > capacity) {
        __builtin_trap();
    }
    return 0;
}

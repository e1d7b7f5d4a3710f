#include "formats/xpress_huffman_codes.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace Tav::Launcher {

// Huffman's algorithm first. Codes that come out longer than 15 bits are clamped, which
// overfills the code space; the Kraft sum is then brought back to exactly 2^15 by lengthening
// the longest codes below the limit, and any space that overshoot left free is filled again by
// shortening the longest codes. Lengths are finally dealt out by frequency.
std::array<uint8_t, kXpressSymbolCount> XpressHuffmanCodeLengths(const std::array<uint32_t, kXpressSymbolCount>& freq) {
    std::array<uint8_t, kXpressSymbolCount> lengths{};
    std::vector<int> used;
    for (int s = 0; s < kXpressSymbolCount; ++s) {
        if (freq[s] != 0) {
            used.push_back(s);
        }
    }
    if (used.empty()) {
        return lengths;
    }
    if (used.size() == 1) {
        // One symbol alone fills only half the code space: give it a 1-bit partner.
        lengths[used[0]] = 1;
        lengths[used[0] == 0 ? 1 : 0] = 1;
        return lengths;
    }
    const size_t leaves = used.size();
    std::vector<uint64_t> weight(2 * leaves - 1);
    std::vector<size_t> parent(2 * leaves - 1, 0);
    using Node = std::pair<uint64_t, size_t>;
    std::vector<Node> heap;
    for (size_t i = 0; i < leaves; ++i) {
        weight[i] = freq[used[i]];
        heap.emplace_back(weight[i], i);
    }
    auto greater = std::greater<Node>();
    std::make_heap(heap.begin(), heap.end(), greater);
    for (size_t next = leaves; next < 2 * leaves - 1; ++next) {
        std::pop_heap(heap.begin(), heap.end(), greater);
        const Node a = heap.back();
        heap.pop_back();
        std::pop_heap(heap.begin(), heap.end(), greater);
        const Node b = heap.back();
        heap.pop_back();
        weight[next] = a.first + b.first;
        parent[a.second] = next;
        parent[b.second] = next;
        heap.emplace_back(weight[next], next);
        std::push_heap(heap.begin(), heap.end(), greater);
    }
    // Parents are created after their children, so one pass from the root down sets depths.
    std::vector<int> depth(2 * leaves - 1, 0);
    std::array<uint32_t, kXpressMaxCodeLength + 1> count{};
    for (size_t i = 2 * leaves - 1; i-- > 0;) {
        if (i != 2 * leaves - 2) {
            depth[i] = depth[parent[i]] + 1;
        }
        if (i < leaves) {
            ++count[std::min(depth[i], kXpressMaxCodeLength)];
        }
    }
    constexpr uint32_t kFull = uint32_t{1} << kXpressMaxCodeLength;
    uint32_t kraft = 0;
    for (int len = 1; len <= kXpressMaxCodeLength; ++len) {
        kraft += count[len] << (kXpressMaxCodeLength - len);
    }
    while (kraft > kFull) {
        int len = kXpressMaxCodeLength - 1;
        while (count[len] == 0) {
            --len;
        }
        --count[len];
        ++count[len + 1];
        kraft -= uint32_t{1} << (kXpressMaxCodeLength - len - 1);
    }
    while (kraft < kFull) {
        // Every term is a multiple of the longest code's share, so this never overshoots.
        int len = kXpressMaxCodeLength;
        while (count[len] == 0) {
            --len;
        }
        --count[len];
        ++count[len - 1];
        kraft += uint32_t{1} << (kXpressMaxCodeLength - len);
    }
    // The most frequent symbols take the shortest codes.
    std::stable_sort(used.begin(), used.end(), [&](int a, int b) { return freq[a] > freq[b]; });
    size_t i = 0;
    for (int len = 1; len <= kXpressMaxCodeLength; ++len) {
        for (uint32_t k = 0; k < count[len]; ++k) {
            lengths[used[i++]] = static_cast<uint8_t>(len);
        }
    }
    return lengths;
}

}  // namespace Tav::Launcher

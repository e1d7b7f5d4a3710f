/*
 * Checks XpressHuffmanCodeLengths on fixed frequency sets. Every length must be at most 15 and
 * every used symbol must get a code. The Kraft sum must fill the code space exactly, and a more
 * frequent symbol must never get a longer code. The total cost must equal a plain Huffman tree's
 * cost when that tree needs no code over 15 bits, and stay within 2% of it otherwise.
 * HuffmanReference builds that unlimited tree, and Fibonacci supplies the frequencies that make it
 * deep.
 */
#include "formats/xpress_huffman_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <queue>
#include <random>
#include <vector>

namespace Tav::Launcher {
namespace {

using Freq = std::array<uint32_t, kXpressSymbolCount>;

// cost is the sum of frequency times depth over the used symbols.
struct Unrestricted {
    uint64_t cost = 0;  // total bits
    int longest = 0;    // the longest code, in bits
};

// An unrestricted Huffman code for comparison, from a plain tree with parent links.
Unrestricted HuffmanReference(const Freq& freq) {
    using Node = std::pair<uint64_t, size_t>;
    std::priority_queue<Node, std::vector<Node>, std::greater<>> heap;
    std::vector<size_t> parent;
    std::vector<uint64_t> weight;
    for (uint32_t f : freq) {
        if (f != 0) {
            heap.emplace(f, weight.size());
            weight.push_back(f);
            parent.push_back(0);
        }
    }
    const size_t leaves = weight.size();
    while (heap.size() > 1) {
        const Node a = heap.top();
        heap.pop();
        const Node b = heap.top();
        heap.pop();
        // Each new internal node takes the next index, so the last node created is the root. With
        // fewer than two leaves no node is added and every depth is 0.
        parent[a.second] = parent[b.second] = weight.size();
        heap.emplace(a.first + b.first, weight.size());
        weight.push_back(a.first + b.first);
        parent.push_back(0);
    }
    Unrestricted result;
    for (size_t leaf = 0; leaf < leaves; ++leaf) {
        int depth = 0;
        // Counts the parent links from the leaf up to the root.
        for (size_t n = leaf; n != weight.size() - 1; n = parent[n]) ++depth;
        result.cost += weight[leaf] * static_cast<uint64_t>(depth);
        result.longest = std::max(result.longest, depth);
    }
    return result;
}

// Fibonacci weights give the most lopsided Huffman tree, a chain whose longest code is symbols - 1
// bits. With 16 symbols that lands exactly on the 15-bit limit, so the cost must match; 30 symbols
// need 29 bits and force limiting. Multiplying by 7, an odd number, puts each symbol in a distinct
// slot.
Freq Fibonacci(int symbols) {
    Freq freq{};
    uint32_t a = 1;
    uint32_t b = 1;
    for (int s = 0; s < symbols; ++s) {
        freq[static_cast<size_t>(s * 7 % kXpressSymbolCount)] = a;
        const uint32_t c = a + b;
        a = b;
        b = c;
    }
    return freq;
}

TEST(XpressHuffmanCodesTest, LengthsFillTheCodeSpaceWithinFifteenBits) {
    std::mt19937 rng(1);
    Freq random{};
    for (auto& f : random) f = rng() % 1000;
    Freq skewed{};
    // Values repeat every 20 symbols, from 100001 down to 1, so there are many ties.
    for (size_t s = 0; s < skewed.size(); ++s) skewed[s] = 1 + static_cast<uint32_t>(100000 >> (s % 20));
    Freq two{};
    two[7] = 1;
    // Two symbols of very different weight must still get one bit each.
    two[300] = 1000000;

    const struct {
        const char* name;
        Freq freq;
    } cases[] = {
        {"fibonacci, 30 symbols", Fibonacci(30)},
        {"fibonacci, 16 symbols", Fibonacci(16)},
        {"fibonacci and a flat tail", [] { Freq f = Fibonacci(25); for (size_t s = 400; s < 512; ++s) f[s] = 3; return f; }()},
        {"all 512 symbols, random", random},
        {"all 512 symbols, skewed", skewed},
        {"two symbols", two},
        {"one symbol", [] { Freq f{}; f[256] = 9; return f; }()},
        {"only symbol 0", [] { Freq f{}; f[0] = 9; return f; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lengths = XpressHuffmanCodeLengths(c.freq);
        uint64_t kraft = 0;
        uint64_t cost = 0;
        int used = 0;
        for (int s = 0; s < kXpressSymbolCount; ++s) {
            ASSERT_LE(lengths[s], kXpressMaxCodeLength);
            if (c.freq[s] != 0) {
                ASSERT_GT(lengths[s], 0);
                ++used;
            }
            if (lengths[s] != 0) kraft += uint64_t{1} << (kXpressMaxCodeLength - lengths[s]);
            cost += uint64_t{c.freq[s]} * lengths[s];
            // Compares every pair of used symbols, so this check is quadratic.
            for (int t = 0; t < kXpressSymbolCount; ++t) {
                if (c.freq[s] > c.freq[t] && c.freq[t] != 0) {
                    ASSERT_LE(lengths[s], lengths[t]) << s << " vs " << t;
                }
            }
        }
        EXPECT_EQ(kraft, uint64_t{1} << kXpressMaxCodeLength);
        // With one used symbol the reference has no tree to compare against; the Kraft check above
        // still covers the added partner.
        if (used < 2) continue;
        const Unrestricted reference = HuffmanReference(c.freq);
        if (reference.longest <= kXpressMaxCodeLength) {
            EXPECT_EQ(cost, reference.cost);
        } else {
            // Limiting costs something, but only a little.
            EXPECT_GT(cost, reference.cost);
            EXPECT_LT(static_cast<double>(cost), 1.02 * static_cast<double>(reference.cost));
        }
    }
}

// The Kraft sum here is 0 rather than the full space, so this case is kept out of the table above.
TEST(XpressHuffmanCodesTest, NoSymbolsGiveNoCodes) {
    const auto lengths = XpressHuffmanCodeLengths(Freq{});
    for (uint8_t len : lengths) EXPECT_EQ(len, 0);
}

}  // namespace
}  // namespace Tav::Launcher

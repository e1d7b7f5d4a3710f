// What a block index saves, per block size, on a 64 MiB file of noise and three kinds of change:
//   scattered  1 % of the file overwritten in 4 KiB runs at random offsets
//   inserted   1 MiB inserted in the middle (everything after it moves)
//   appended   16 MiB appended
// Each run indexes the new file, matches it against the old one and reports the bytes to fetch
// (fetched_MiB), the index's size (index_KiB, index_pct of the file) and the time of the match.
// These figures chose the published block size (block_index.h); the README quotes them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "formats/block_index.h"
#include "formats/sha256.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1048576;
constexpr size_t kFileSize = 64 * kMiB;

std::string Noise(size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t value = random();
        for (int b = 0; b < 8; ++b) {
            bytes[i + b] = static_cast<char>(value >> (8 * b));
        }
    }
    return bytes;
}

std::string Changed(const std::string& old, int change) {
    switch (change) {
        case 0: {
            std::string changed = old;
            std::mt19937_64 random(2);
            const std::string run = Noise(4096, 3);
            for (size_t done = 0; done < changed.size() / 100; done += run.size()) {
                changed.replace(random() % (changed.size() - run.size()), run.size(), run);
            }
            return changed;
        }
        case 1: {
            std::string changed = old;
            changed.insert(changed.size() / 2 + 1234, Noise(kMiB, 4));
            return changed;
        }
        default:
            return old + Noise(16 * kMiB, 5);
    }
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void BM_BlockIndexDelta(benchmark::State& state) {
    const int change = static_cast<int>(state.range(0));
    const auto block_size = static_cast<uint32_t>(state.range(1));
    state.SetLabel(change == 0 ? "scattered" : change == 1 ? "inserted" : "appended");
    const fs::path folder = fs::temp_directory_path() / ("tav-block-bench-" + std::to_string(std::random_device()()));
    fs::create_directories(folder);
    const std::string old = Noise(kFileSize, 1);
    const std::string changed = Changed(old, change);
    WriteBytes(folder / "old", old);
    WriteBytes(folder / "new", changed);

    std::string index_bytes;
    {
        InputFile in(folder / "new");
        MakeBlockIndex(in, "new", Sha256Digest(changed), block_size, kDefaultStrongSize,
                       [&index_bytes](std::string_view part) { index_bytes += part; });
    }
    const std::optional<BlockIndex> index = ParseBlockIndex(index_bytes);
    uint64_t fetched = 0;
    for (auto _ : state) {
        InputFile old_file(folder / "old");
        const std::vector<FilePiece> pieces = PlanPieces(*index, old_file).value();
        fetched = 0;
        for (const FilePiece& piece : pieces) {
            if (piece.source == FilePiece::Source::fetch) {
                fetched += piece.length;
            }
        }
        benchmark::DoNotOptimize(pieces.data());
    }
    state.counters["fetched_MiB"] = static_cast<double>(fetched) / kMiB;
    state.counters["index_KiB"] = static_cast<double>(index_bytes.size()) / 1024;
    state.counters["index_pct"] = 100.0 * static_cast<double>(index_bytes.size()) / static_cast<double>(changed.size());
    fs::remove_all(folder);
}

BENCHMARK(BM_BlockIndexDelta)
    ->ArgsProduct({{0, 1, 2}, {1024, 2048, 4096, 8192, 16384, 65536}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Tav::Launcher

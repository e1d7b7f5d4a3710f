// Micro-benchmarks of the formats, driven by bench/patching_formats.sh:
//   BM_HashFile       HashFile over the file named by TAV_BENCH_HASH_FILE (the script makes 1 GiB)
//   BM_ParseManifest  ParseManifest of a 200,000-entry manifest, with the peak heap it needed
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "formats/file_hash.h"
#include "formats/manifest.h"

namespace {

// Heap accounting for the peak-memory counter: every allocation of this binary goes through here.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void Track(void* p) {
    const size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}

}  // namespace

void* operator new(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    Track(p);
    return p;
}

// The replacement pair allocates with malloc, so free is the matching release; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (p != nullptr) {
        g_live.fetch_sub(malloc_usable_size(p));
        std::free(p);
    }
}
#pragma GCC diagnostic pop

void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace Tav::Launcher;

void BM_HashFile(benchmark::State& state) {
    const char* path = std::getenv("TAV_BENCH_HASH_FILE");
    if (path == nullptr) {
        state.SkipWithError("TAV_BENCH_HASH_FILE names no file");
        return;
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HashFile(path));
        bytes += std::filesystem::file_size(path);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_HashFile)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// 200,000 entries in the shape of a real build: folders of a few hundred files, names of 20-40
// bytes, sizes of all magnitudes.
std::string BigManifest(size_t count) {
    std::string text(kManifestHeader);
    char line[256];
    for (size_t i = 0; i < count; ++i) {
        const int n = std::snprintf(line, sizeof line,
                                    "%016zx%016zx%016zx%016zx\t%zu\tdata/folder%04zu/asset_%08zu_texture.pak\n", i,
                                    i * 7, i * 13, i * 31, (i * 2654435761u) % 400000000u, i / 300, i);
        text.append(line, static_cast<size_t>(n));
    }
    return text;
}

void BM_ParseManifest(benchmark::State& state) {
    const std::string text = BigManifest(static_cast<size_t>(state.range(0)));
    size_t peak = 0;
    for (auto _ : state) {
        const size_t before = g_live.load();
        g_peak.store(before);
        auto entries = ParseManifest(text);
        if (!entries || entries->size() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("the manifest did not parse");
            return;
        }
        peak = std::max(peak, g_peak.load() - before);
        benchmark::DoNotOptimize(entries);
    }
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / 1048576.0;
    state.counters["text_MiB"] = static_cast<double>(text.size()) / 1048576.0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseManifest)->Arg(200000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

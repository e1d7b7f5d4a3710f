// Throughput of the XPRESS Huffman codec. By default on a built-in corpus (prose-like text,
// game-like records, random bytes); with XPRESS_BENCH_CORPUS set to a folder, on every file in
// it instead (bench/xpress.sh does that to compare with gzip on the same files). Each input gets
// an encode and a decode benchmark; both report bytes of plain data per second and the ratio
// (compressed size / plain size). The 64 MiB known-answer vector (one block, one 32-bit match
// length) is always decoded too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "formats/xpress_huffman.h"

namespace Tav::Launcher {
namespace {

using Bytes = std::vector<uint8_t>;

// Word text from a fixed seed, so every run compresses the same bytes. The geometric draw favours
// the first words (0 comes up 18% of the time, giving "the"), and the modulo folds large draws
// back into range. About one separator in eleven is a newline, and the resize cuts the last word
// to make the length exact.
Bytes Prose(size_t size) {
    static const char* const kWords[] = {"the", "launcher", "patch", "file", "of", "and", "to", "server",
                                         "download", "a", "build", "manifest", "player", "world", "in",
                                         "sword", "quest", "dragon", "gold", "realm", "is", "with"};
    std::mt19937 rng(1);
    std::geometric_distribution<int> pick(0.18);
    Bytes out;
    while (out.size() < size) {
        const std::string word = kWords[static_cast<size_t>(pick(rng)) % std::size(kWords)];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    out.resize(size);
    return out;
}

// Records of six little-endian 32-bit fields, 24 bytes each: a counting id, a value varying only
// in its low 12 bits, two small random fields and two zeros. At 4 MiB that is 174763 records, the
// last one cut short by the resize.
Bytes Records(size_t size) {
    std::mt19937 rng(2);
    Bytes out;
    for (uint32_t id = 0; out.size() < size; ++id) {
        const uint32_t fields[] = {id, static_cast<uint32_t>(0x3F800000u + (rng() & 0xFFF)), static_cast<uint32_t>(rng() % 50),
                                   static_cast<uint32_t>(rng() % 4), 0, 0};
        for (uint32_t f : fields) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(f >> (8 * i)));
        }
    }
    out.resize(size);
    return out;
}

// Uniform bytes, the low byte of each generator output, drawn from their own seed.
Bytes Noise(size_t size) {
    std::mt19937 rng(3);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// A file that cannot be opened throws. Because this runs during static initialisation through
// Corpus, that ends the program before any benchmark starts.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads pairs of lowercase hex digits; a trailing odd digit is dropped.
Bytes FromHex(std::string_view hex) {
    auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

// The last vector of testdata/xpress_huff_vectors.json: Windows' raw stream for 67108886 bytes
// of "abcdefghijklmnopqrstuvwxyz" repeated, wrapped here in a one-chunk buffer-mode header.
Bytes SixtyFourMebibyteVector() {
    constexpr size_t kSize = 67108886;
    const Bytes raw = FromHex(
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "505555555555555555555555450400000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000004000000000000000000000000000000"
        "000000000000000000000000000000000000000000000040000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000544235b684cf3a65d75675c677be01df203a0000ff0000f9ffff03");
    // Magic in little-endian order, header size 0x18, a placeholder check byte at offset 6 and
    // algorithm 4.
    Bytes framed = {0x0A, 0x51, 0xE5, 0xC0, 0x18, 0x00, 0x00, 0x04};
    // Total size and chunk size are both the full length, so the whole stream is a single chunk.
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < 8; ++i) framed.push_back(static_cast<uint8_t>(uint64_t{kSize} >> (8 * i)));
    }
    // Check byte: CRC-32 of the header without it.
    uint32_t crc = 0xFFFFFFFFu;
    // Bitwise reflected CRC-32 with an all-ones start and a final inversion, skipping offset 6 so
    // that bytes 0-5 and 7-23 are covered; only the low byte is kept.
    for (size_t i = 0; i < framed.size(); ++i) {
        if (i == 6) continue;
        crc ^= framed[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    framed[6] = static_cast<uint8_t>(~crc);
    // The chunk length word is the raw stream's size, which differs from kSize, so the reader
    // decodes the chunk instead of copying it.
    for (int i = 0; i < 4; ++i) framed.push_back(static_cast<uint8_t>(raw.size() >> (8 * i)));
    framed.insert(framed.end(), raw.begin(), raw.end());
    return framed;
}

// packed is filled once by LoadCorpus, so Decode times only decompression.
struct Input {
    std::string name;
    Bytes plain;
    Bytes packed;
};

std::vector<Input> LoadCorpus() {
    std::vector<Input> corpus;
    if (const char* folder = std::getenv("XPRESS_BENCH_CORPUS")) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        // Directory order is unspecified, so sorting keeps benchmark names in the same order
        // across runs. Subfolders are not entered.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) corpus.push_back({file.filename().string(), ReadFile(file), {}});
    } else {
        constexpr size_t kSize = 4 << 20;
        corpus.push_back({"prose", Prose(kSize), {}});
        corpus.push_back({"records", Records(kSize), {}});
        corpus.push_back({"random", Noise(kSize), {}});
    }
    for (auto& input : corpus) input.packed = XpressHuffmanCompress(input.plain);
    return corpus;
}

void Encode(benchmark::State& state, const Input* input) {
    // Output size of the last iteration. max(1, …) keeps an empty corpus file from dividing by
    // zero.
    size_t packed = 0;
    for (auto _ : state) {
        auto out = XpressHuffmanCompress(input->plain);
        packed = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->plain.size()));
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(std::max<size_t>(1, input->plain.size()));
}

void Decode(benchmark::State& state, const Input* input) {
    // Capacity is one byte above the expected size, and the returned size must still match
    // exactly.
    Bytes out(input->plain.size() + 1);
    for (auto _ : state) {
        const auto size = XpressHuffmanDecompress(input->packed, out);
        if (!size || *size != input->plain.size()) {
            // The loop must be left after SkipWithError, so a failed run sets no bytes-processed
            // figure.
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->plain.size()));
    state.counters["ratio"] = static_cast<double>(input->packed.size()) / static_cast<double>(std::max<size_t>(1, input->plain.size()));
}

void DecodeVector(benchmark::State& state) {
    // The stream is built before the timed loop, so only decoding is measured.
    const Bytes packed = SixtyFourMebibyteVector();
    Bytes out(67108886 + 1);
    for (auto _ : state) {
        const auto size = XpressHuffmanDecompress(packed, out);
        if (!size || *size != 67108886) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 67108886));
}

// Registered at start-up because the corpus is only known at run time.
const std::vector<Input>& Corpus() {
    // The function-local static loads the corpus once and keeps each Input at a fixed address,
    // which the registered benchmarks rely on because they hold raw pointers into it.
    static const std::vector<Input> corpus = LoadCorpus();
    return corpus;
}

// Runs during static initialisation, before the benchmark main runs what was registered; the bool
// itself is never read.
const bool registered = [] {
    for (const Input& input : Corpus()) {
        benchmark::RegisterBenchmark(("XpressEncode/" + input.name).c_str(), Encode, &input)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("XpressDecode/" + input.name).c_str(), Decode, &input)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("XpressDecode/vector_64MiB", DecodeVector)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
}  // namespace Tav::Launcher

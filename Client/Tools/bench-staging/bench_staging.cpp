// bench-staging: the two halves of the staging download benchmark.
//
//   bench-staging generate FOLDER VERSION FILES TOTAL_BYTES BIG_FILES BIG_BYTES
//       publishes a build of FILES files and TOTAL_BYTES bytes under FOLDER/VERSION: BIG_FILES of
//       them BIG_BYTES long, the rest of varied small sizes, all incompressible, with its
//       manifest.txt.
//   bench-staging download FOLDER VERSION DOWNLOAD STAGING CONNECTIONS [RANGE_BYTES]
//       downloads every file of the build's manifest into STAGING through the folder source, as
//       an update from an empty game folder does, and prints one line of figures.
//   bench-staging hash FOLDER
//       hashes every file under FOLDER once with HashFile, one after another, and prints the
//       time: what a repair of an intact build cannot beat.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "formats/file_hash.h"
#include "formats/manifest.h"
#include "formats/sha256.h"
#include "patching/staging_download.h"
#include "published/folder_published_files.h"

namespace {

using namespace Tav::Launcher;
namespace fs = std::filesystem;

struct Xorshift {
    uint64_t state;
    uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

ManifestEntry WriteRandomFile(const fs::path& folder, const std::string& path, uint64_t size,
                              uint64_t seed) {
    const fs::path file = folder / path;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    Sha256 digest;
    std::vector<uint64_t> block(512 * 1024);  // 4 MiB
    Xorshift random{seed * 0x9E3779B97F4A7C15ull + 1};
    for (uint64_t left = size; left > 0;) {
        for (uint64_t& word : block) word = random.Next();
        const uint64_t count = std::min<uint64_t>(left, block.size() * sizeof(uint64_t));
        const std::string_view bytes(reinterpret_cast<const char*>(block.data()), count);
        out.write(bytes.data(), static_cast<std::streamsize>(count));
        digest.Update(bytes);
        left -= count;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
    return ManifestEntry{path, size, digest.Finish()};
}

int Generate(const fs::path& folder, const std::string& version, uint64_t files, uint64_t total,
             uint64_t bigFiles, uint64_t bigBytes) {
    if (bigFiles > files || bigFiles * bigBytes > total) {
        std::fprintf(stderr, "the big files do not fit into the build\n");
        return 2;
    }
    const fs::path build = folder / version;
    std::vector<ManifestEntry> manifest;
    for (uint64_t i = 0; i < bigFiles; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "big/archive%02llu.pak", static_cast<unsigned long long>(i));
        manifest.push_back(WriteRandomFile(build / "files", name, bigBytes, 1000000 + i));
    }
    // The small files share the rest; sizes vary from a quarter to 1.75 times the mean.
    const uint64_t small = files - bigFiles;
    uint64_t left = total - bigFiles * bigBytes;
    for (uint64_t i = 0; i < small; ++i) {
        const uint64_t mean = left / (small - i);
        const uint64_t size = i + 1 == small ? left : mean / 4 + (mean * 3 / 2) * (i % 7) / 6;
        char name[64];
        std::snprintf(name, sizeof name, "data/d%02llu/file%05llu.bin",
                      static_cast<unsigned long long>(i % 40), static_cast<unsigned long long>(i));
        manifest.push_back(WriteRandomFile(build / "files", name, size, i));
        left -= size;
    }
    std::sort(manifest.begin(), manifest.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    std::ofstream(build / "manifest.txt", std::ios::binary) << WriteManifest(manifest);
    std::printf("generated files=%zu bytes=%llu\n", manifest.size(),
                static_cast<unsigned long long>(TotalSize(manifest)));
    return 0;
}

struct NullSink final : IEventSink {
    void OnEvent(const LauncherEvent&) override {}
};

int Download(const fs::path& folder, const std::string& version, const fs::path& download,
             const fs::path& staging, uint64_t connections, uint64_t rangeBytes) {
    auto published = std::make_shared<FolderPublishedFiles>(folder);
    const PublishedText text = published->ReadText(version + "/manifest.txt", {});
    if (!text.text) throw std::runtime_error(text.error);
    const auto manifest = ParseManifest(*text.text);
    if (!manifest) throw std::runtime_error("the manifest is damaged");
    std::vector<const ManifestEntry*> toFetch;
    for (const ManifestEntry& entry : *manifest) toFetch.push_back(&entry);

    EventLoop loop;
    NullSink sink;
    ProgressReporter reporter(loop, sink, TotalSize(*manifest), false);
    reporter.Add(0);
    uint64_t usedConnections = 0;
    uint64_t ranges = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool complete = DownloadIntoStaging(*published, version, toFetch, PackedCopies{},
                                              download, staging, connections,
                                              RangePolicy{rangeBytes}, std::stop_token{},
                                              reporter, usedConnections, ranges);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reporter.ReportNow();
    loop.RunDue();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("complete=%d seconds=%.3f peak_rss_kib=%ld connections=%llu ranges=%llu "
                "files=%zu bytes=%llu\n",
                complete ? 1 : 0, seconds, usage.ru_maxrss,
                static_cast<unsigned long long>(usedConnections),
                static_cast<unsigned long long>(ranges), manifest->size(),
                static_cast<unsigned long long>(reporter.Done()));
    return complete ? 0 : 1;
}

// Hashes every regular file under `folder` (outside the launcher's own ".launcher") once with
// HashFile, one after another as a repair does: the floor a repair of an intact build is measured
// against.
int HashAll(const fs::path& folder) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t files = 0;
    uint64_t bytes = 0;
    for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator();
         ++entry) {
        if (entry->path().filename() == ".launcher" && entry.depth() == 0) {
            entry.disable_recursion_pending();
            continue;
        }
        if (!entry->is_regular_file() || entry->is_symlink()) continue;
        (void)Tav::Launcher::HashFile(entry->path());
        ++files;
        bytes += entry->file_size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("files=%llu bytes=%llu seconds=%.3f\n", static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(bytes), seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 7 && args[0] == "generate") {
            return Generate(args[1], args[2], std::stoull(args[3]), std::stoull(args[4]),
                            std::stoull(args[5]), std::stoull(args[6]));
        }
        if ((args.size() == 6 || args.size() == 7) && args[0] == "download") {
            return Download(args[1], args[2], args[3], args[4], std::stoull(args[5]),
                            args.size() == 7 ? std::stoull(args[6]) : 134217728);
        }
        if (args.size() == 2 && args[0] == "hash") {
            return HashAll(args[1]);
        }
        std::fprintf(stderr,
                     "usage: bench-staging generate FOLDER VERSION FILES TOTAL_BYTES BIG_FILES "
                     "BIG_BYTES\n"
                     "       bench-staging download FOLDER VERSION DOWNLOAD STAGING CONNECTIONS "
                     "[RANGE_BYTES]\n"
                     "       bench-staging hash FOLDER\n");
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-staging: %s\n", error.what());
        return 1;
    }
}

#include "patching/verify_installed_files.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text.h"
#include "formats/file_hash.h"
#include "patching/progress_reporter.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

// Hashing is bound by the processor once the files are cached, and a repair usually follows an
// update that just wrote them: one thread per core, but never so many that a disk that seeks
// would be read at more places at once than it can serve.
constexpr unsigned kMostHashThreads = 4;

}  // namespace

std::optional<std::vector<ManifestEntry>> VerifyInstalledFiles(const fs::path& game,
                                                               const std::vector<ManifestEntry>& published,
                                                               std::stop_token stop, EventLoop& loop,
                                                               IEventSink& sink) {
    // 1. The phase announces itself at 0.
    ProgressReporter reporter(loop, sink, TotalSize(published), true);
    reporter.Add(0);

    // 2. Only files of the right size are worth reading; the threads take the entries in turn.
    std::vector<char> intact(published.size(), 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::mutex errorLock;
    std::exception_ptr error;
    const auto work = [&] {
        try {
            for (std::size_t i = next++; i < published.size(); i = next++) {
                if (stop.stop_requested() || stopped) {
                    stopped = true;
                    return;
                }
                const ManifestEntry& entry = published[i];
                const fs::path file = game / PathFromUtf8(entry.path);
                std::error_code sizeError;
                const uint64_t size = fs::file_size(file, sizeError);
                if (!sizeError && size == entry.size) {
                    const std::optional<std::string> digest = HashFile(file, stop);
                    if (!digest) {
                        stopped = true;
                        return;
                    }
                    intact[i] = *digest == entry.sha256 ? 1 : 0;
                }
                reporter.Add(entry.size);
            }
        } catch (...) {
            const std::lock_guard lock(errorLock);
            if (!error) error = std::current_exception();
            stopped = true;
        }
    };
    const std::size_t threads = std::min<std::size_t>(
        std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMostHashThreads), published.size());
    std::vector<std::thread> workers;
    try {
        for (std::size_t i = 1; i < threads; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads only make it slower.
    }
    work();
    for (std::thread& worker : workers) worker.join();
    if (error) std::rethrow_exception(error);
    if (stopped || stop.stop_requested()) return std::nullopt;

    // 3. In manifest order; the last event of the phase shows it complete.
    std::vector<ManifestEntry> installed;
    for (std::size_t i = 0; i < published.size(); ++i) {
        if (intact[i] != 0) installed.push_back(published[i]);
    }
    reporter.ReportNow();
    return installed;
}

}  // namespace Tav::Launcher

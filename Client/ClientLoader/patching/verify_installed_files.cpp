#include "patching/verify_installed_files.h"

#include <system_error>

#include "core/text.h"
#include "patching/file_hash.h"
#include "patching/progress_reporter.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

std::optional<std::vector<ManifestEntry>> VerifyInstalledFiles(const fs::path& game,
                                                               const std::vector<ManifestEntry>& published,
                                                               std::stop_token stop, EventLoop& loop,
                                                               IEventSink& sink) {
    // 1. The phase announces itself at 0.
    ProgressReporter reporter(loop, sink, TotalSize(published), true);
    reporter.Add(0);

    // 2. Only files of the right size are worth reading.
    std::vector<ManifestEntry> installed;
    for (const ManifestEntry& entry : published) {
        if (stop.stop_requested()) return std::nullopt;
        const fs::path file = game / PathFromUtf8(entry.path);
        std::error_code error;
        const uint64_t size = fs::file_size(file, error);
        if (!error && size == entry.size) {
            const std::optional<std::string> digest = HashFile(file, stop);
            if (!digest) return std::nullopt;
            if (*digest == entry.sha256) installed.push_back(entry);
        }
        reporter.Add(entry.size);
    }

    // 3. The last event of the phase shows it complete.
    reporter.ReportNow();
    return installed;
}

}  // namespace Tav::Launcher

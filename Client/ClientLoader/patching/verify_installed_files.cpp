#include "patching/verify_installed_files.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/text.h"
#include "patching/progress_reporter.h"
#include "patching/sha256.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

// Hashes files one after the other through one buffer kept for the whole verification. HashFile
// takes a fresh 1 MiB buffer per call, and with thousands of small files the page faults of those
// fresh buffers cost more than the hashing itself; the reading rules and the messages are
// HashFile's.
class BuildHasher {
public:
    static constexpr std::size_t kBufferSize = 1048576;

    BuildHasher() : buffer_(kBufferSize) {}

    // The digest, or nothing once a stop is requested (looked at before every 1 MiB read).
    std::optional<std::string> Hash(const fs::path& path, const std::stop_token& stop) {
        std::error_code ignored;
        std::ifstream in;
        // Unbuffered: reads go straight into the buffer.
        in.rdbuf()->pubsetbuf(nullptr, 0);
        if (!fs::is_directory(path, ignored)) in.open(path, std::ios::binary);
        if (!in.is_open()) throw std::runtime_error("cannot open " + PathForMessage(path));
        Sha256 digest;
        while (in.good()) {
            if (stop.stop_requested()) return std::nullopt;
            in.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
            digest.Update(std::string_view(buffer_.data(), static_cast<std::size_t>(in.gcount())));
        }
        if (in.bad()) throw std::runtime_error("cannot read " + PathForMessage(path));
        return digest.Finish();
    }

private:
    std::vector<char> buffer_;
};

}  // namespace

std::optional<std::vector<ManifestEntry>> VerifyInstalledFiles(const fs::path& game,
                                                               const std::vector<ManifestEntry>& published,
                                                               std::stop_token stop, EventLoop& loop,
                                                               IEventSink& sink) {
    // 1. The phase announces itself at 0.
    ProgressReporter reporter(loop, sink, TotalSize(published), true);
    reporter.Add(0);

    // 2. Only files of the right size are worth reading.
    BuildHasher hasher;
    std::vector<ManifestEntry> installed;
    for (const ManifestEntry& entry : published) {
        if (stop.stop_requested()) return std::nullopt;
        const fs::path file = game / PathFromUtf8(entry.path);
        std::error_code error;
        const uint64_t size = fs::file_size(file, error);
        if (!error && size == entry.size) {
            const std::optional<std::string> digest = hasher.Hash(file, stop);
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

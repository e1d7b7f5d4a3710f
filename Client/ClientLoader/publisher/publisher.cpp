#include "publisher/publisher.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/file_links.h"
#include "core/file_system_error.h"
#include "core/rename_and_flush.h"
#include "core/text.h"
#include "formats/file_hash.h"
#include "formats/input_file.h"
#include "formats/manifest.h"
#include "formats/sha256.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyBuffer = 1048576;

[[noreturn]] void Refuse(const std::string& reason) {
    throw std::runtime_error("cannot publish: " + reason);
}

std::string QuotedPath(const fs::path& path) {
    return "\"" + PathForMessage(path) + "\"";
}

// A file name for a message, which must stay UTF-8: bytes of a name that is not are written as
// "\xNN".
std::string Quoted(std::string_view name) {
    std::string text = "\"";
    if (IsValidUtf8(name)) {
        text += name;
    } else {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        for (char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x80) {
                text += c;
            } else {
                text += "\\x";
                text += kDigits[byte >> 4];
                text += kDigits[byte & 0x0F];
            }
        }
    }
    return text + "\"";
}

// Copies a build file into the version folder through one buffer: the build folder is read only
// as regular files (checked on the opened descriptor), and however large a file is, a worker
// holds no more than the buffer of it.
void CopyRegularFile(const fs::path& source, const fs::path& target) {
    InputFile in(source);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> buffer(kCopyBuffer);
    for (;;) {
        const size_t got = in.Read(buffer);
        if (got == 0 || !out) {
            break;
        }
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got));
    }
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + PathForMessage(target));
    }
}

// Writes the block index of the published file `file` to `index` as it is made, and returns its
// entry for "blocks.txt" {name, index size, index digest}.
ManifestEntry WriteBlockIndexFile(const fs::path& file, const fs::path& index, const std::string& name,
                                  const std::string& file_sha256, uint32_t block_size) {
    std::error_code error;
    fs::create_directories(index.parent_path(), error);
    if (error) {
        throw FileSystemError("create_directories", index.parent_path(), error);
    }
    InputFile in(file);
    std::ofstream out(index, std::ios::binary | std::ios::trunc);
    Sha256 digest;
    uint64_t size = 0;
    MakeBlockIndex(in, name, file_sha256, block_size, kDefaultStrongSize, [&](std::string_view bytes) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        digest.Update(bytes);
        size += bytes.size();
    });
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + PathForMessage(index));
    }
    return ManifestEntry{name, size, digest.Finish()};
}

struct Job {
    std::string path;  // relative, '/'-separated UTF-8
    fs::path source;
};

// True when `inner` is `outer` or lies inside it (both already made absolute and normal).
bool IsWithin(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) {
            return true;  // a trailing separator
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

// Every file of the build, in manifest order, after the checks that keep the manifest valid.
std::vector<Job> ListBuild(const fs::path& build) {
    std::error_code error;
    if (!fs::is_directory(build, error)) {
        Refuse("the build folder " + QuotedPath(build) + " is not a folder");
    }
    std::vector<Job> jobs;
    std::unordered_map<std::string, std::string> folded_names;
    const std::vector<FolderEntry> entries = ListTree(build, error);
    if (error) {
        throw FileSystemError("directory_iterator", build, error);
    }
    for (const FolderEntry& entry : entries) {
        if (entry.kind == EntryKind::folder) continue;
        const fs::path relative = entry.path.lexically_relative(build);
        // UTF-8 on Windows (generic_string() would go through the code page); the name's own
        // bytes on Linux, checked below.
        const std::u8string generic = relative.generic_u8string();
        const std::string name(generic.begin(), generic.end());
        // A link to a file is published as that file (the link is followed); a link to a
        // folder (on Windows a junction too) would not be walked and its files would go
        // missing without a word.
        if (entry.kind != EntryKind::file && !fs::is_regular_file(fs::status(entry.path))) {
            Refuse(Quoted(name) + " is neither a file nor a folder");
        }
        // ".launcher" (in any letter case) is the launcher's own folder in every game folder: a
        // published file there would take the place of the installed build's record.
        if (!IsValidUtf8(name) || !IsSafeRelativePath(name) || NamesLauncherFolder(name)) {
            Refuse("the file name " + Quoted(name) + " is not allowed in a build");
        }
        std::string folded = name;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        const auto [existing, inserted] = folded_names.emplace(std::move(folded), name);
        if (!inserted) {
            Refuse("the file names " + Quoted(existing->second) + " and " + Quoted(name) +
                   " differ only in letter case");
        }
        jobs.push_back(Job{name, entry.path});
    }
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.path < b.path; });
    // "Data" and "data/x" both exist on a file system that tells letter case apart, but no game
    // folder on Windows can hold both.
    std::vector<ManifestEntry> paths;
    paths.reserve(jobs.size());
    for (const Job& job : jobs) {
        paths.push_back(ManifestEntry{job.path, 0, {}});
    }
    if (const auto clash = FindPathBeneathFile(paths)) {
        Refuse("the file " + Quoted(clash->first) + " and the file " + Quoted(clash->second) +
               " cannot both be installed: a folder of the first one's name would hold the second");
    }
    return jobs;
}

std::string RandomSuffix() {
    std::random_device device;
    std::mt19937_64 random(device());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string suffix;
    for (int i = 0; i < 12; ++i) {
        suffix += kDigits[random() & 0x0F];
    }
    return suffix;
}

// Removes folders left empty after discarded copies, deepest first.
void RemoveEmptyFolders(const fs::path& root) {
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        return;
    }
    // Every folder beneath the root.
    std::vector<fs::path> folders;
    for (const FolderEntry& entry : ListTree(root, error)) {
        if (entry.kind == EntryKind::folder) {
            folders.push_back(entry.path);
        }
    }
    std::sort(folders.rbegin(), folders.rend());
    for (const fs::path& folder : folders) {
        std::error_code listError;
        if (ListFolder(folder, listError).empty() && !listError) {
            fs::remove(folder, error);
        }
    }
}

class Workers {
public:
    Workers(const PublishOptions& options, const std::vector<Job>& jobs, const fs::path& staging)
        : options_(options),
          jobs_(jobs),
          staging_(staging),
          entries_(jobs.size()),
          copies_(jobs.size()),
          block_indexes_(jobs.size()),
          coarse_indexes_(jobs.size()) {
        progress_.files_total = jobs.size();
        for (const Job& job : jobs) {
            std::error_code error;
            progress_.bytes_total += fs::file_size(job.source, error);
        }
    }

    void Run() {
        unsigned count = options_.threads != 0 ? options_.threads : std::max(1u, std::thread::hardware_concurrency());
        count = static_cast<unsigned>(std::min<size_t>(count, std::max<size_t>(jobs_.size(), 1)));
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([this] { Work(); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

    const std::vector<ManifestEntry>& entries() const { return entries_; }
    const std::vector<std::optional<ManifestEntry>>& copies() const { return copies_; }
    const std::vector<std::optional<ManifestEntry>>& block_indexes() const { return block_indexes_; }
    const std::vector<std::optional<ManifestEntry>>& coarse_indexes() const { return coarse_indexes_; }

private:
    void Work() {
        while (!failed_.load()) {
            const size_t index = next_.fetch_add(1);
            if (index >= jobs_.size()) {
                return;
            }
            try {
                Publish(index);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_) {
                    failure_ = std::current_exception();
                }
                failed_.store(true);
            }
        }
    }

    void Publish(size_t index) {
        const Job& job = jobs_[index];
        // 1. The plain file, copied as it is; the digest is taken of what was published.
        const fs::path target = staging_ / "files" / PathFromUtf8(job.path);
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error) {
            throw FileSystemError("create_directories", target.parent_path(), error);
        }
        CopyRegularFile(job.source, target);
        const uint64_t size = fs::file_size(target, error);
        if (error) {
            throw FileSystemError("file_size", target, error);
        }
        entries_[index] = ManifestEntry{job.path, size, HashFile(target)};

        // 2. The copy, kept only where it saves something. Files the launcher could not unpack in
        //    memory get none.
        if (options_.copies && size > 0 && size <= kMaxUnpackedSize) {
            const fs::path copy = staging_ / PathFromUtf8(CopyPath(*options_.copies, job.path));
            ManifestEntry copy_entry = PackFile(*options_.copies, target, copy, job.path);
            if (copy_entry.size < size) {
                copies_[index] = std::move(copy_entry);
            } else {
                fs::remove(copy, error);
                if (error) {
                    throw FileSystemError("remove", copy, error);
                }
            }
        }

        // 3. The block indexes of a large file, fine and coarse, made from the published bytes.
        if (size >= options_.block_index_min_size) {
            block_indexes_[index] = WriteBlockIndexFile(target, staging_ / PathFromUtf8(BlockIndexPath(job.path)),
                                                        job.path, entries_[index].sha256, kDefaultBlockSize);
            coarse_indexes_[index] =
                WriteBlockIndexFile(target, staging_ / PathFromUtf8(CoarseIndexPath(job.path)), job.path,
                                    entries_[index].sha256, kCoarseBlockSize);
        }

        // 4. Progress, one report at a time.
        std::lock_guard lock(mutex_);
        ++progress_.files_done;
        progress_.bytes_done += size;
        if (options_.progress) {
            options_.progress(progress_);
        }
    }

    const PublishOptions& options_;
    const std::vector<Job>& jobs_;
    const fs::path staging_;
    std::vector<ManifestEntry> entries_;                // slot per job, written by its worker
    std::vector<std::optional<ManifestEntry>> copies_;  // slot per job, written by its worker
    std::vector<std::optional<ManifestEntry>> block_indexes_;   // slot per job, written by its worker
    std::vector<std::optional<ManifestEntry>> coarse_indexes_;  // slot per job, written by its worker
    std::atomic<size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr failure_;  // guarded by mutex_
    PublishProgress progress_;    // guarded by mutex_
};

void WriteText(const fs::path& path, const std::string& text) {
    WriteWholeFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

PublishResult PublishBuild(const PublishOptions& options) {
    const std::string version = ToString(options.version);
    const fs::path location = fs::absolute(options.publish_location).lexically_normal();
    const fs::path target = location / version;

    // 1. Refuse what cannot be published before anything is written.
    std::error_code error;
    if (fs::exists(target, error) && !options.replace) {
        Refuse("version " + version + " already exists at " + QuotedPath(target));
    }
    const fs::path build = fs::weakly_canonical(fs::absolute(options.build_folder), error);
    const fs::path target_resolved = fs::weakly_canonical(target, error);
    if (IsWithin(target_resolved, build) || IsWithin(build, target_resolved)) {
        Refuse("the build folder " + QuotedPath(options.build_folder) + " and the version folder " + QuotedPath(target) +
               " lie inside one another");
    }
    const std::vector<Job> jobs = ListBuild(options.build_folder);

    // 2. Assemble everything in a hidden folder beside the target.
    const fs::path staging = location / ("." + version + ".publishing-" + RandomSuffix());
    fs::create_directories(staging, error);
    if (error) {
        throw FileSystemError("create_directories", staging, error);
    }
    PublishResult result;
    try {
        fs::create_directories(staging / "files", error);
        if (error) {
            throw FileSystemError("create_directories", staging / "files", error);
        }
        Workers workers(options, jobs, staging);
        workers.Run();

        // 3. The manifest, the copy index and the list of block indexes (only when there is one:
        //    a build without large files publishes the same folder as before).
        WriteText(staging / "manifest.txt", WriteManifest(workers.entries()));
        if (options.copies) {
            std::vector<ManifestEntry> copies;
            for (const std::optional<ManifestEntry>& copy : workers.copies()) {
                if (copy) {
                    copies.push_back(*copy);
                }
            }
            RemoveEmptyFolders(staging / std::string(TraitsOf(*options.copies).folder));
            WriteText(staging / std::string(TraitsOf(*options.copies).index_file),
                      WriteCopyIndex(*options.copies, copies));
            result.copies = copies.size();
        }
        std::vector<ManifestEntry> block_indexes;
        for (const std::optional<ManifestEntry>& index : workers.block_indexes()) {
            if (index) {
                block_indexes.push_back(*index);
            }
        }
        std::vector<ManifestEntry> coarse_indexes;
        for (const std::optional<ManifestEntry>& index : workers.coarse_indexes()) {
            if (index) {
                coarse_indexes.push_back(*index);
            }
        }
        if (!block_indexes.empty()) {
            WriteText(staging / std::string(kBlockListFile), WriteBlockList(block_indexes));
            WriteText(staging / std::string(kCoarseListFile), WriteBlockList(coarse_indexes, kCoarseListHeader));
        }
        result.block_indexes = block_indexes.size();
        result.files = workers.entries().size();
        result.bytes = TotalSize(workers.entries());

        // 4. Everything assembled reaches the disk before the folder gets its complete name: a power
        //    cut must not publish short files under it.
        if (const std::error_code flushed = FlushFileSystem(staging)) {
            throw FileSystemError(kFlushOperation, staging, flushed);
        }

        // 5. Into place. An old version being replaced is moved aside first: a folder is only
        //    renamed over a missing name, so the target is always either whole or absent.
        fs::path old;
        if (fs::exists(target, error)) {
            if (!options.replace) {
                Refuse("version " + version + " already exists at " + QuotedPath(target));
            }
            old = location / ("." + version + ".replaced-" + RandomSuffix());
            fs::rename(target, old, error);
            if (error) {
                throw FileSystemError("rename", target, old, error);
            }
        }
        fs::rename(staging, target, error);
        if (error) {
            if (!old.empty()) {
                std::error_code ignored;
                fs::rename(old, target, ignored);
            }
            throw FileSystemError("rename", staging, target, error);
        }
        if (!old.empty()) {
            fs::remove_all(old, error);
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
    result.version_folder = target;
    return result;
}

}  // namespace Tav::Launcher

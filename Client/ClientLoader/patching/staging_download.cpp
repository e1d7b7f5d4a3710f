#include "patching/staging_download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/file_system_error.h"
#include "core/text.h"
#include "formats/file_hash.h"
#include "http/ranged_download.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

using Status = VerifiedDownload::Status;

VerifiedDownload Ok(fs::path file) { return VerifiedDownload{Status::Ok, std::move(file)}; }
VerifiedDownload Stopped() { return VerifiedDownload{Status::Stopped, {}}; }
VerifiedDownload Failed() { return VerifiedDownload{Status::Failed, {}}; }

bool IsRegularFileOfSize(const fs::path& path, uint64_t size) {
    std::error_code error;
    if (!fs::is_regular_file(path, error) || error) return false;
    const uint64_t length = fs::file_size(path, error);
    return !error && length == size;
}

// What of the part Fetch will keep: its length when it is not longer than the file. A longer
// part is deleted by Fetch and copied afresh, so counting it would count those bytes twice.
uint64_t KeptLength(const fs::path& part, uint64_t size) {
    std::error_code error;
    const uint64_t length = fs::file_size(part, error);
    return error || length > size ? 0 : length;
}

void RemoveOrThrow(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) throw FileSystemError("remove", path, error);
}

// One content to fetch and the paths it goes to.
struct Group {
    std::vector<const ManifestEntry*> entries;  // same sha256, in list order; [0] stands for all
    const ManifestEntry* copyOwner = nullptr;   // first entry with a compressed copy
    const ManifestEntry* copy = nullptr;        // that copy's index entry
    const DeltaPlan* delta = nullptr;           // assembled from the installed file; none: fetched
    fs::path part;
    std::unique_ptr<RangedDownload> ranged;
    // What this content added to the reporter so far; shared by the threads of its ranges.
    std::atomic<uint64_t> counted{0};
    std::atomic<std::size_t> outstanding{0};
    std::atomic<bool> fallingBack{false};

    const ManifestEntry& first() const { return *entries.front(); }
    // Bytes this content stands for in the phase total: a delta's pieces, fetched and copied (the
    // file's size), else the copy's size when fetched as one. A delta that falls back counts its
    // whole download instead.
    uint64_t weight() const {
        if (delta != nullptr) return first().size;
        return copy != nullptr ? copy->size : first().size;
    }
};

struct Task {
    Group* group = nullptr;
    std::optional<std::size_t> range;  // a range of a ranged group; none: whole or check task
};

// Everything the threads of one DownloadIntoStaging call share.
struct Download {
    Download(IPublishedFiles& published_, std::string version_, const PackedCopies& copies_,
             fs::path downloadFolder_, fs::path stagingFolder_, ProgressReporter& reporter_,
             std::stop_token stop_, const DeltaPlans* deltas_)
        : published(published_),
          version(std::move(version_)),
          copies(copies_),
          downloadFolder(std::move(downloadFolder_)),
          stagingFolder(std::move(stagingFolder_)),
          reporter(reporter_),
          stop(std::move(stop_)),
          deltas(deltas_) {}

    IPublishedFiles& published;
    std::string version;
    const PackedCopies& copies;
    fs::path downloadFolder;
    fs::path stagingFolder;
    ProgressReporter& reporter;
    std::stop_token stop;  // the own stop source's token: a failure elsewhere stops this too
    const DeltaPlans* deltas;  // may be null

    std::mutex queueLock;  // tasks' next index, failures, placed count, error, help, assembling
    std::vector<Task> tasks;
    std::size_t next = 0;
    std::vector<std::string> failures;
    std::size_t placed = 0;
    std::exception_ptr error;
    // Jobs a delta assembly posts (its ranges) for workers that have no task left.
    std::deque<std::function<void()>> help;
    // Delta assemblies not yet ended, counted from the start: a worker without a task waits for
    // jobs while one of them may still post some.
    std::size_t assembling = 0;
    // Signalled under the queue lock when a job is posted, the last assembly ends or a stop comes.
    std::condition_variable wake;
    // Given to AssembleDelta; empty when the download has no thread to spare.
    PostJob post;
    std::mutex placementLock;
    std::mutex unpackLock;

    std::string FileName(const ManifestEntry& entry) const {
        return version + "/files/" + entry.path;
    }
};

VerifiedDownload FetchThroughCopy(Download& d, const ManifestEntry& entry,
                                  const ManifestEntry& copy, uint64_t& counted) {
    // 1. A file part left verified by an earlier run needs no copy at all.
    const fs::path filePart = d.downloadFolder / (entry.sha256 + ".part");
    if (IsRegularFileOfSize(filePart, entry.size)) {
        const std::optional<std::string> digest = HashFile(filePart, d.stop);
        if (!digest) return Stopped();
        if (*digest == entry.sha256) {
            counted += copy.size;
            d.reporter.Add(copy.size);
            return Ok(filePart);
        }
    }

    // 2. The copy itself, verified against its own index entry.
    const fs::path copyPart =
        d.downloadFolder / (copy.sha256 + std::string(TraitsOf(d.copies.kind).part_suffix));
    const std::string copyName = d.version + "/" + CopyPath(d.copies.kind, entry.path);
    VerifiedDownload fetched =
        DownloadVerified(d.published, copyName, copy, copyPart, d.stop, d.reporter, counted, 2);
    if (fetched.status != Status::Ok) return fetched;

    // 3. Unpacking holds the copy and the whole file in memory: one at a time.
    bool unpacked = false;
    {
        std::lock_guard lock(d.unpackLock);
        if (d.stop.stop_requested()) return Stopped();
        unpacked = UnpackCopy(d.copies.kind, copyPart, filePart, entry.size, entry.sha256);
    }
    std::error_code ignored;
    fs::remove(copyPart, ignored);
    return unpacked ? Ok(filePart) : Failed();
}

// Ends one delta assembly for the waiting workers, however it ends.
class AssemblyEnd {
public:
    explicit AssemblyEnd(Download& d) : d_(d) {}
    AssemblyEnd(const AssemblyEnd&) = delete;
    AssemblyEnd& operator=(const AssemblyEnd&) = delete;
    ~AssemblyEnd() {
        const std::lock_guard lock(d_.queueLock);
        if (--d_.assembling == 0) d_.wake.notify_all();
    }

private:
    Download& d_;
};

VerifiedDownload WholeTask(Download& d, Group& group) {
    uint64_t counted = 0;
    if (group.delta != nullptr) {
        std::atomic<uint64_t> deltaCounted{0};
        DeltaResult delta;
        {
            const AssemblyEnd ended(d);
            delta = AssembleDelta(d.published, d.FileName(group.first()), group.first(), *group.delta, group.part,
                                  d.stop, d.reporter, deltaCounted, d.deltas->onStep, d.post);
        }
        counted = deltaCounted;
        if (delta.status == DeltaResult::Status::Ok) {
            group.counted = counted;
            return Ok(group.part);
        }
        if (delta.status == DeltaResult::Status::Stopped) return Stopped();
        // 1. The usual download of the content, counted afresh.
        if (d.deltas->note) d.deltas->note("Fetching " + group.first().path + " whole: " + delta.reason + ".");
        d.reporter.Remove(counted);
        counted = 0;
        // The phase's total counted the delta's pieces for every path of this content; it now
        // fetches the usual download (a compressed copy is smaller than the file).
        const uint64_t before = group.weight();
        group.delta = nullptr;
        const uint64_t after = group.weight();
        if (after > before) d.reporter.Grow((after - before) * group.entries.size());
        if (after < before) d.reporter.Shrink((before - after) * group.entries.size());
    }
    VerifiedDownload result =
        group.copy != nullptr
            ? FetchThroughCopy(d, *group.copyOwner, *group.copy, counted)
            : DownloadVerified(d.published, d.FileName(group.first()), group.first(), group.part,
                               d.stop, d.reporter, counted, 2);
    group.counted = counted;
    return result;
}

// Run by the task that finished a ranged group's last range (or its check task).
VerifiedDownload FinishRanged(Download& d, Group& group) {
    const auto fetchWhole = [&](int attempts) {
        group.ranged->Discard();
        d.reporter.Remove(group.counted.exchange(0));
        uint64_t counted = 0;
        VerifiedDownload result =
            DownloadVerified(d.published, d.FileName(group.first()), group.first(), group.part,
                             d.stop, d.reporter, counted, attempts);
        group.counted = counted;
        return result;
    };
    if (group.fallingBack) return fetchWhole(2);
    const std::optional<std::string> digest = HashFile(group.part, d.stop);
    if (!digest) return Stopped();
    if (*digest == group.first().sha256) return Ok(group.part);
    return fetchWhole(1);
}

// Returns false when the worker is to end (a stop).
bool FinishGroup(Download& d, Group& group, const VerifiedDownload& result) {
    switch (result.status) {
        case Status::Stopped:
            return false;
        case Status::Failed: {
            std::lock_guard lock(d.queueLock);
            for (const ManifestEntry* entry : group.entries) d.failures.push_back(entry->path);
            return true;
        }
        case Status::Ok:
            break;
    }
    {
        std::lock_guard lock(d.placementLock);
        for (const ManifestEntry* entry : group.entries) {
            const fs::path target = d.stagingFolder / PathFromUtf8(entry->path);
            std::error_code error;
            fs::create_directories(target.parent_path(), error);
            if (error) throw FileSystemError("create_directories", target.parent_path(), error);
            RemoveOrThrow(target);
            LinkOrCopy(result.file, target);
        }
        // Every path now counts in full; what the fetch already reported is not counted twice.
        const uint64_t weight = group.weight() * group.entries.size();
        const uint64_t counted = group.counted;
        d.reporter.AddQuietly(weight > counted ? weight - counted : 0);
    }
    std::lock_guard lock(d.queueLock);
    ++d.placed;
    return true;
}

// Returns false when the worker is to end (a stop).
bool RunTask(Download& d, const Task& task) {
    Group& group = *task.group;
    if (!group.ranged) return FinishGroup(d, group, WholeTask(d, group));

    if (task.range && !group.fallingBack) {
        const Range& range = group.ranged->ranges()[*task.range];
        // A range counts at most its length, even when a source retries it on another server.
        uint64_t rangeCounted = 0;
        const FetchResult fetched = d.published.FetchRange(
            d.FileName(group.first()), group.part, range.offset, range.length, d.stop,
            [&](uint64_t n) {
                const uint64_t add = std::min(n, range.length - rangeCounted);
                rangeCounted += add;
                group.counted += add;
                d.reporter.Add(add);
            });
        if (fetched.status == FetchStatus::Stopped) return false;
        if (fetched.status == FetchStatus::Failed) {
            if (!fetched.rangesUnsupported) throw std::runtime_error(fetched.error);
            group.fallingBack = true;
        } else {
            (void)group.ranged->CompleteRange(*task.range);
        }
    }
    // The task that brings the count to 0 verifies and places the file.
    if (group.outstanding.fetch_sub(1) != 1) return true;
    return FinishGroup(d, group, FinishRanged(d, group));
}

// Takes tasks while there are any; then runs the jobs delta assemblies post, until no assembly is
// left to post one.
void Worker(Download& d, std::stop_source& own) {
    try {
        for (;;) {
            Task task;
            std::function<void()> job;
            {
                std::unique_lock lock(d.queueLock);
                d.wake.wait(lock, [&] {
                    return own.stop_requested() || d.error || d.next < d.tasks.size() || !d.help.empty() ||
                           d.assembling == 0;
                });
                // An error is set under the queue lock: no worker takes a task after it.
                if (own.stop_requested() || d.error) return;
                if (d.next < d.tasks.size()) {
                    task = d.tasks[d.next++];
                } else if (!d.help.empty()) {
                    job = std::move(d.help.front());
                    d.help.pop_front();
                } else {
                    return;
                }
            }
            if (job) {
                job();
                continue;
            }
            if (!RunTask(d, task)) return;
        }
    } catch (...) {
        {
            std::lock_guard lock(d.queueLock);
            if (!d.error) d.error = std::current_exception();
        }
        // Outside the queue lock: the stop's callback takes it to wake the workers waiting for jobs.
        own.request_stop();
    }
}

}  // namespace

void LinkOrCopy(const fs::path& source, const fs::path& target) {
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) throw FileSystemError("create_directories", target.parent_path(), error);
    fs::create_hard_link(source, target, error);
    if (!error) return;
    // The folders are siblings, so a link normally works; a file system without links, or a
    // target that already exists, gets a copy. The target is removed first rather than
    // overwritten: MinGW's copy_file takes any two files of one drive for the same file and
    // refuses to overwrite.
    error.clear();
    fs::remove(target, error);
    error.clear();
    fs::copy_file(source, target, error);
    if (error) throw FileSystemError("copy_file", source, target, error);
}

VerifiedDownload DownloadVerified(IPublishedFiles& published, std::string_view name,
                                  const ManifestEntry& entry, const fs::path& part,
                                  std::stop_token stop, ProgressReporter& reporter,
                                  uint64_t& counted, int attempts) {
    // 1. A part that already holds the content costs one hash and no download.
    if (IsRegularFileOfSize(part, entry.size)) {
        const std::optional<std::string> digest = HashFile(part, stop);
        if (!digest) return Stopped();
        if (*digest == entry.sha256) {
            counted += entry.size;
            reporter.Add(entry.size);
            return Ok(part);
        }
    }

    // 2 and 3. Fetch (resuming what the part holds) and verify, up to `attempts` times.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (stop.stop_requested()) return Stopped();
        // What the part already holds counts at once. A source may still start again from byte 0
        // (a server answering a resumed request with the whole file), so the count is put right
        // after the fetch from what it says it kept; and however many bytes a source reports, one
        // attempt never counts more than the file's size.
        const uint64_t present = KeptLength(part, entry.size);
        uint64_t written = 0;
        uint64_t reported = 0;
        const auto countUpTo = [&](uint64_t kept) {
            const uint64_t now = std::min(entry.size, kept + std::min(written, entry.size));
            if (now > reported) {
                counted += now - reported;
                reporter.Add(now - reported);
            } else if (now < reported) {
                counted -= reported - now;
                reporter.Remove(reported - now);
            }
            reported = now;
        };
        countUpTo(present);

        const FetchResult fetched =
            published.Fetch(name, part, entry.size, stop, [&](uint64_t n) {
                written += n;
                countUpTo(present);
            });
        countUpTo(std::min(fetched.resumedFrom, present));
        if (fetched.status == FetchStatus::Stopped || stop.stop_requested()) return Stopped();
        if (fetched.status == FetchStatus::Failed) throw std::runtime_error(fetched.error);

        if (IsRegularFileOfSize(part, entry.size)) {
            const std::optional<std::string> digest = HashFile(part, stop);
            if (!digest || stop.stop_requested()) return Stopped();
            if (*digest == entry.sha256) return Ok(part);
        }
        // Wrong content: none of it can be trusted, so the next attempt starts from nothing.
        RemoveOrThrow(part);
        reporter.Remove(counted);
        counted = 0;
    }
    return Failed();
}

bool DownloadIntoStaging(IPublishedFiles& published, std::string_view versionText,
                         const std::vector<const ManifestEntry*>& toFetch,
                         const PackedCopies& copies, const fs::path& downloadFolder,
                         const fs::path& stagingFolder, uint64_t mostConnections,
                         RangePolicy rangePolicy, std::stop_token stop,
                         ProgressReporter& reporter, uint64_t& outConnections,
                         uint64_t& outRanges, const DeltaPlans* deltas) {
    // 1. Groups by digest, in order of first occurrence; a stop source of our own, so that one
    //    failing worker stops the others without touching the caller's token.
    std::vector<std::unique_ptr<Group>> groups;
    {
        std::unordered_map<std::string_view, Group*> byDigest;
        for (const ManifestEntry* entry : toFetch) {
            Group*& group = byDigest[entry->sha256];
            if (group == nullptr) {
                groups.push_back(std::make_unique<Group>());
                group = groups.back().get();
                group->part = downloadFolder / (entry->sha256 + ".part");
            }
            group->entries.push_back(entry);
        }
    }
    for (const auto& group : groups) {
        for (const ManifestEntry* entry : group->entries) {
            if (const ManifestEntry* copy = FindEntry(copies.entries, entry->path)) {
                group->copyOwner = entry;
                group->copy = copy;
                break;
            }
        }
    }
    std::stop_source own;
    const std::stop_callback forwardStop(stop, [&own] { own.request_stop(); });
    Download d(published, std::string(versionText), copies, downloadFolder, stagingFolder,
               reporter, own.get_token(), deltas);
    if (deltas != nullptr) {
        for (const auto& group : groups) group->delta = deltas->Find(group->first().sha256);
    }
    outRanges = 0;

    // 2. Ranged groups resume their part and record, or start them afresh. A delta part that
    //    this run does not assemble (its plan fell away) holds pieces at their places with holes
    //    between them, of no use to any other kind of download: it goes, the part before its
    //    record.
    for (const auto& group : groups) {
        const ManifestEntry& first = group->first();
        std::error_code error;
        if (group->delta == nullptr &&
            fs::symlink_status(DeltaRecordPath(group->part), error).type() != fs::file_type::not_found) {
            RemoveOrThrow(group->part);
            RemoveOrThrow(DeltaRecordPath(group->part));
        }
        const bool partExists =
            fs::symlink_status(group->part, error).type() != fs::file_type::not_found;
        const bool ranged = group->copy == nullptr && group->delta == nullptr &&
                            published.SupportsRanges() &&
                            rangePolicy.rangeSize != 0 && first.size > rangePolicy.rangeSize &&
                            // A part without a record is a whole download in progress or done.
                            !(partExists && !RecordExists(group->part));
        if (!ranged) continue;
        group->ranged =
            std::make_unique<RangedDownload>(group->part, first.size, rangePolicy.rangeSize);
        outRanges = std::max<uint64_t>(outRanges, group->ranged->ranges().size());
        group->counted = group->ranged->DoneBytes();
        reporter.Add(group->counted);
        const auto pending = group->ranged->PendingRanges();
        for (const auto index : pending) d.tasks.push_back(Task{group.get(), index});
        if (pending.empty()) d.tasks.push_back(Task{group.get(), std::nullopt});
        group->outstanding = std::max<std::size_t>(pending.size(), 1);
    }

    // 3. Everything else is one whole task per content.
    for (const auto& group : groups) {
        if (!group->ranged) d.tasks.push_back(Task{group.get(), std::nullopt});
    }

    // 4. Never more threads than tasks, and the ranges of delta files beyond one a file: one small
    //    missing file starts one thread, one delta file of many ranges all of them. The threads
    //    without a task fetch those ranges for the assembling threads.
    uint64_t deltaRanges = 0;
    for (const auto& group : groups) {
        if (group->delta == nullptr) continue;
        ++d.assembling;
        const uint64_t fetched = static_cast<uint64_t>(
            std::count_if(group->delta->pieces.begin(), group->delta->pieces.end(),
                          [](const FilePiece& piece) { return piece.source == FilePiece::Source::fetch; }));
        deltaRanges += fetched > 1 ? fetched - 1 : 0;
    }
    const uint64_t count = std::min<uint64_t>(std::max<uint64_t>(d.tasks.size(), 1) + deltaRanges,
                                              std::max<uint64_t>(mostConnections, 1));
    if (count > 1) {
        d.post = [&d](std::function<void()> job) {
            {
                const std::lock_guard lock(d.queueLock);
                d.help.push_back(std::move(job));
            }
            d.wake.notify_one();
        };
    }
    // A stop wakes the workers that wait for jobs; it takes the queue lock, so no stop is requested
    // under it.
    const std::stop_callback wakeOnStop(own.get_token(), [&d] {
        const std::lock_guard lock(d.queueLock);
        d.wake.notify_all();
    });
    std::vector<std::thread> workers;
    workers.reserve(count);
    try {
        for (uint64_t i = 0; i < count; ++i) workers.emplace_back(Worker, std::ref(d), std::ref(own));
    } catch (...) {
        own.request_stop();
        for (std::thread& worker : workers) worker.join();
        throw;
    }
    outConnections = count;
    for (std::thread& worker : workers) worker.join();

    // 5 to 8. The caller's stop wins; then the first error; then the contents that came out wrong.
    if (stop.stop_requested()) return false;
    if (d.error) std::rethrow_exception(d.error);
    if (!d.failures.empty()) {
        std::sort(d.failures.begin(), d.failures.end());
        std::string message =
            "The following files in the published build do not match their manifest:";
        for (const std::string& path : d.failures) message += "\n" + path;
        throw std::runtime_error(message);
    }
    return true;
}

}  // namespace Tav::Launcher

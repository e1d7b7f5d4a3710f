#include "patching/delta_download.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/regular_file.h"
#include "core/text.h"
#include "http/file_preallocation.h"
#include "http/file_system_error.h"
#include "http/ranged_download.h"
#include "patching/sha256.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

// Copied pieces go through a buffer of this size, whatever their length.
constexpr std::size_t kCopyBuffer = 1048576;

void Step(const StepHook& onStep, std::string_view step) {
    if (onStep) onStep(step);
}

bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

bool IsPlainFile(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular && !error;
}

// The installed file at `relative` beneath `game`: a regular file reached through folders only,
// never through a symbolic link (a player's link may lead anywhere).
bool IsInstalledFile(const fs::path& game, const fs::path& relative) {
    fs::path at = game;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        at /= *it;
        std::error_code error;
        const fs::file_type type = fs::symlink_status(at, error).type();
        if (error) return false;
        const bool last = std::next(it) == relative.end();
        if (type != (last ? fs::file_type::regular : fs::file_type::directory)) return false;
    }
    return true;
}

std::string FirstLine(const ManifestEntry& entry) {
    return "delta " + std::to_string(entry.size) + " " + entry.sha256 + "\n";
}

std::string DoneLine(const FilePiece& piece) {
    return "done " + std::to_string(piece.offset) + " " + std::to_string(piece.length) + "\n";
}

// The pieces' "done" lines found in the record, or nothing when the record is not this content's.
std::optional<std::unordered_set<std::string>> ReadRecord(const fs::path& record, const ManifestEntry& entry) {
    std::ifstream in(record, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    const std::string first = FirstLine(entry);
    if (!text.starts_with(first)) return std::nullopt;
    std::unordered_set<std::string> done;
    std::size_t pos = first.size();
    for (;;) {
        const std::size_t lf = text.find('\n', pos);
        // A line cut off by a crash names a piece that may not be complete.
        if (lf == std::string::npos) break;
        done.insert(text.substr(pos, lf + 1 - pos));
        pos = lf + 1;
    }
    return done;
}

void RemoveQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void Discard(const fs::path& part) {
    RemoveQuietly(DeltaRecordPath(part));
    std::error_code error;
    fs::remove(part, error);
    if (error) throw FileSystemError("remove", part, error);
}

// A new part of the file's full length and its record: the record first, so a part is never
// taken for a delta in progress without one.
void StartAfresh(const fs::path& part, const fs::path& record, const ManifestEntry& entry, const StepHook& onStep) {
    // 1. Whatever an earlier attempt left.
    Step(onStep, "start delta download");
    Discard(part);
    // 2. The folder, the record's first line, the part at its final length.
    std::error_code error;
    fs::create_directories(part.parent_path(), error);
    if (error) throw FileSystemError("create_directories", part.parent_path(), error);
    {
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        out << FirstLine(entry);
        out.flush();
        if (!out) throw FileSystemError("Cannot record the download", record, GenericIoError());
    }
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) throw FileSystemError("Cannot create the download", part, GenericIoError());
    }
    error = PreallocateFile(part, entry.size);
    if (error) throw FileSystemError("resize_file", part, error);
}

void AppendDone(const fs::path& record, const FilePiece& piece, const StepHook& onStep) {
    Step(onStep, "record delta piece");
    std::ofstream out(record, std::ios::binary | std::ios::app);
    out << DoneLine(piece);
    out.flush();
    out.close();
    if (!out) throw FileSystemError("Cannot record the download", record, GenericIoError());
}

// Copies one piece of the installed file into the part, feeding `digest` what it writes; false
// when the installed file cannot be read there any more (it shrank or failed).
bool CopyPiece(RegularFile& old, const FilePiece& piece, const fs::path& part, std::vector<char>& buffer,
               Sha256& digest) {
    std::fstream out(part, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) throw FileSystemError("Cannot write the download", part, GenericIoError());
    out.seekp(static_cast<std::streamoff>(piece.offset));
    uint64_t done = 0;
    while (done < piece.length) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), piece.length - done));
        const std::optional<std::size_t> got = old.ReadAt(piece.old_offset + done, buffer.data(), want);
        if (!got || *got == 0) return false;
        if (!out.write(buffer.data(), static_cast<std::streamsize>(*got))) {
            throw FileSystemError("Cannot write the download", part, GenericIoError());
        }
        digest.Update(std::string_view(buffer.data(), *got));
        done += *got;
    }
    if (!out.flush()) throw FileSystemError("Cannot write the download", part, GenericIoError());
    return true;
}

// Feeds `digest` what the part holds at one piece; false when it cannot be read.
bool HashPiece(RegularFile& in, const FilePiece& piece, std::vector<char>& buffer, Sha256& digest) {
    uint64_t done = 0;
    while (done < piece.length) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), piece.length - done));
        const std::optional<std::size_t> got = in.ReadAt(piece.offset + done, buffer.data(), want);
        if (!got || *got == 0) return false;
        digest.Update(std::string_view(buffer.data(), *got));
        done += *got;
    }
    return true;
}

DeltaResult FallBack(const fs::path& part, std::string reason) {
    Discard(part);
    return DeltaResult{DeltaResult::Status::FallBack, std::move(reason)};
}

// The version's list of indexes, read at most once.
struct BlockList {
    bool read = false;
    std::optional<std::vector<ManifestEntry>> entries;
    std::string problem;  // why there is no list, when that is worth a note
};

// What the planning threads share at most at once for indexes and matcher tables.
constexpr uint64_t kPlanningMemory = 48ull << 20;

// A content with an installed older file and an index listed for it.
struct Candidate {
    const ManifestEntry* entry = nullptr;
    const ManifestEntry* listed = nullptr;  // its line in "blocks.txt"
    fs::path oldFile;
};

// Steps 3 to 5 of planning one content; nothing when it is fetched as usual (after a note when
// that is a failure).
std::optional<DeltaPlan> PlanOne(IPublishedFiles& published, const std::string& version, const Candidate& candidate,
                                 const PackedCopies& copies, std::stop_token stop,
                                 const std::function<void(const ManifestEntry&, const std::string&)>& fallBack) {
    const ManifestEntry& entry = *candidate.entry;
    // 3. Its index, checked like any published file, then against the content it is for.
    std::optional<BlockIndex> index;
    {
        const PublishedText text = published.ReadText(version + "/" + BlockIndexPath(entry.path), stop);
        if (stop.stop_requested()) return std::nullopt;
        if (!text.text) {
            fallBack(entry, "its block index could not be read (" + text.error + ")");
            return std::nullopt;
        }
        if (text.text->size() != candidate.listed->size || Sha256Digest(*text.text) != candidate.listed->sha256) {
            fallBack(entry, "its block index does not match " + std::string(kBlockListFile));
            return std::nullopt;
        }
        index = ParseBlockIndex(*text.text);
    }
    if (!index) {
        fallBack(entry, "its block index is damaged");
        return std::nullopt;
    }
    if (index->sha256 != entry.sha256 || index->file_size != entry.size) {
        fallBack(entry, "its block index describes another content");
        return std::nullopt;
    }

    // 4. The pieces the installed file holds.
    DeltaPlan plan;
    plan.oldFile = candidate.oldFile;
    try {
        InputFile old(candidate.oldFile);
        plan.pieces = PlanPieces(*index, old);
    } catch (const std::runtime_error& error) {
        fallBack(entry, std::string("the installed file could not be read (") + error.what() + ")");
        return std::nullopt;
    }
    for (const FilePiece& piece : plan.pieces) {
        if (piece.source == FilePiece::Source::fetch) plan.fetchBytes += piece.length;
    }

    // 5. Worth it only when it fetches less than the usual download (the compressed copy, when
    //    the build has one): a file the installed one shares nothing with is fetched as before.
    const ManifestEntry* copy = FindEntry(copies.entries, entry.path);
    const uint64_t usual = copy != nullptr ? copy->size : entry.size;
    if (plan.fetchBytes >= usual) return std::nullopt;
    return plan;
}

}  // namespace

const DeltaPlan* DeltaPlans::Find(std::string_view sha256) const {
    const auto it = byDigest.find(std::string(sha256));
    return it == byDigest.end() ? nullptr : &it->second;
}

fs::path DeltaRecordPath(const fs::path& part) {
    fs::path record = part;
    record += ".delta";
    return record;
}

DeltaPlans PlanDeltas(IPublishedFiles& published, std::string_view versionText,
                      const std::vector<const ManifestEntry*>& toFetch, const PackedCopies& copies,
                      const fs::path& game, const fs::path& downloadFolder, std::stop_token stop,
                      std::function<void(std::string_view)> note, StepHook onStep) {
    DeltaPlans plans;
    plans.note = std::move(note);
    plans.onStep = std::move(onStep);
    if (!published.SupportsRanges()) return plans;
    const std::string version(versionText);
    std::mutex noteLock;  // planning threads note one at a time
    const auto fallBack = [&](const ManifestEntry& entry, const std::string& reason) {
        const std::lock_guard held(noteLock);
        if (plans.note) plans.note("Fetching " + entry.path + " whole: " + reason + ".");
    };

    // 1 and 2. The contents with an installed older file and an index listed for them.
    std::vector<Candidate> candidates;
    BlockList list;
    std::unordered_set<std::string_view> seen;
    for (const ManifestEntry* entry : toFetch) {
        if (stop.stop_requested()) return plans;
        if (!seen.insert(entry->sha256).second) continue;

        // 1. An installed older file, and no other kind of download of this content under way.
        const fs::path relative = PathFromUtf8(entry->path);
        if (!IsInstalledFile(game, relative)) continue;
        fs::path oldFile = game / relative;
        const fs::path part = downloadFolder / (entry->sha256 + ".part");
        if (Exists(part) && !Exists(DeltaRecordPath(part))) continue;

        // 2. The list of indexes, once.
        if (!list.read) {
            list.read = true;
            const PublishedText text = published.ReadText(version + "/" + std::string(kBlockListFile), stop);
            if (stop.stop_requested()) return plans;
            if (text.text) {
                list.entries = ParseBlockList(*text.text);
                if (!list.entries) list.problem = "the list of block indexes of version " + version + " is damaged";
            } else if (!text.missing) {
                list.problem = "the list of block indexes of version " + version + " could not be read (" +
                               text.error + ")";
            }
            // It names no file any more: one note for all of them.
            if (!list.problem.empty() && plans.note) plans.note("Fetching changed files whole: " + list.problem + ".");
        }
        const ManifestEntry* listed = list.entries ? FindEntry(*list.entries, entry->path) : nullptr;
        if (listed == nullptr) {
            if (list.problem.empty() && entry->size >= kBlockIndexMinFileSize) {
                fallBack(*entry, "version " + version + " has no block index of it");
            }
            continue;
        }
        candidates.push_back(Candidate{entry, listed, std::move(oldFile)});
    }

    // 3 to 5 for several contents at once: matching is bound by the processor, one core per file.
    //    A plan holds its index and the matcher's tables, about five times the index's size, so
    //    plans start while they fit in kPlanningMemory together (one always may).
    std::mutex lock;
    std::condition_variable freed;
    uint64_t inUse = 0;
    std::size_t next = 0;
    std::exception_ptr error;
    const auto work = [&] {
        for (;;) {
            std::size_t mine = 0;
            uint64_t need = 0;
            {
                std::unique_lock held(lock);
                if (next == candidates.size() || error) return;
                mine = next++;
                need = candidates[mine].listed->size > kPlanningMemory / 5 ? kPlanningMemory
                                                                           : candidates[mine].listed->size * 5;
                freed.wait(held, [&] { return inUse == 0 || inUse + need <= kPlanningMemory; });
                inUse += need;
            }
            std::optional<DeltaPlan> plan;
            try {
                if (!stop.stop_requested()) plan = PlanOne(published, version, candidates[mine], copies, stop, fallBack);
            } catch (...) {
                const std::lock_guard held(lock);
                if (!error) error = std::current_exception();
            }
            const std::lock_guard held(lock);
            inUse -= need;
            freed.notify_all();
            if (plan) plans.byDigest.emplace(candidates[mine].entry->sha256, std::move(*plan));
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(candidates.size(), std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4));
    std::vector<std::thread> workers;
    try {
        for (std::size_t i = 1; i < threads; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads only make it slower.
    }
    work();
    for (std::thread& worker : workers) worker.join();
    if (error) std::rethrow_exception(error);
    return plans;
}

DeltaResult AssembleDelta(IPublishedFiles& published, std::string_view name, const ManifestEntry& entry,
                          const DeltaPlan& plan, const fs::path& part, std::stop_token stop,
                          ProgressReporter& reporter, uint64_t& counted, const StepHook& onStep) {
    // 1. Resume a part of this content's full length with its record, or start afresh.
    const fs::path record = DeltaRecordPath(part);
    std::optional<std::unordered_set<std::string>> done;
    {
        std::error_code error;
        if (IsPlainFile(part) && fs::file_size(part, error) == entry.size && !error) done = ReadRecord(record, entry);
    }
    if (!done) {
        if (stop.stop_requested()) return DeltaResult{DeltaResult::Status::Stopped, {}};
        StartAfresh(part, record, entry, onStep);
        done.emplace();
    }
    const auto isDone = [&](const FilePiece& piece) { return done->count(DoneLine(piece)) != 0; };

    // 2. What earlier runs fetched counts at once; copied bytes never count.
    for (const FilePiece& piece : plan.pieces) {
        if (piece.source == FilePiece::Source::fetch && isDone(piece)) {
            counted += piece.length;
            reporter.Add(piece.length);
        }
    }

    // 3. The installed file, a regular file only (checked on the open descriptor).
    RegularFile old(plan.oldFile);
    if (!old.is_open() || !IsPlainFile(plan.oldFile)) {
        return FallBack(part, "the installed file could not be opened");
    }

    // 4. Each pending piece written and flushed, then recorded. The part is hashed in the same
    //    pass, piece after piece in order: copied bytes as they are written, everything else read
    //    back from the part (fetched pieces are small and still in the cache).
    std::vector<char> buffer(kCopyBuffer);
    Sha256 digest;
    std::unique_ptr<RegularFile> written;
    const auto hashWritten = [&](const FilePiece& piece) {
        if (!written) written = std::make_unique<RegularFile>(part);
        if (!written->is_open() || !HashPiece(*written, piece, buffer, digest)) {
            throw FileSystemError("Cannot read the download", part, GenericIoError());
        }
    };
    for (const FilePiece& piece : plan.pieces) {
        if (stop.stop_requested()) return DeltaResult{DeltaResult::Status::Stopped, {}};
        if (isDone(piece)) {
            hashWritten(piece);
            continue;
        }
        if (piece.source == FilePiece::Source::old_file) {
            Step(onStep, "copy delta piece");
            if (!CopyPiece(old, piece, part, buffer, digest)) {
                return FallBack(part, "the installed file could not be read");
            }
        } else {
            // A piece counts at most its length, even when a source retries it on another server.
            uint64_t pieceCounted = 0;
            const FetchResult fetched =
                published.FetchRange(name, part, piece.offset, piece.length, stop, [&](uint64_t n) {
                    const uint64_t add = std::min(n, piece.length - pieceCounted);
                    pieceCounted += add;
                    counted += add;
                    reporter.Add(add);
                });
            if (fetched.status == FetchStatus::Stopped) return DeltaResult{DeltaResult::Status::Stopped, {}};
            if (fetched.status == FetchStatus::Failed) {
                if (!fetched.rangesUnsupported) throw std::runtime_error(fetched.error);
                return FallBack(part, "the download server answered a byte range with the whole file");
            }
            hashWritten(piece);
        }
        AppendDone(record, piece, onStep);
    }

    // 5. The whole part against the manifest, as every download.
    if (stop.stop_requested()) return DeltaResult{DeltaResult::Status::Stopped, {}};
    if (digest.Finish() != entry.sha256) {
        return FallBack(part, "the assembled file does not match its manifest digest");
    }
    // 6. A verified part needs no record: the next run takes it as it takes any finished part.
    Step(onStep, "remove delta record");
    RemoveQuietly(record);
    return DeltaResult{DeltaResult::Status::Ok, {}};
}

}  // namespace Tav::Launcher

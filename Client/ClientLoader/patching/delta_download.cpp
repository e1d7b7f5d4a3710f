#include "patching/delta_download.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <numeric>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/file_links.h"
#include "core/file_system_error.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "formats/sha256.h"
#include "http/file_preallocation.h"
#include "http/ranged_download.h"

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
// never through a symbolic link or a junction (a player's link may lead anywhere; on Windows
// symlink_status follows links, so IsLink tells them).
bool IsInstalledFile(const fs::path& game, const fs::path& relative) {
    fs::path at = game;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        at /= *it;
        std::error_code error;
        if (IsLink(at, error) || error) return false;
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

// The part first: a record without its part is started afresh, while a part without its record
// would be taken for a whole download in progress.
void Discard(const fs::path& part) {
    std::error_code error;
    fs::remove(part, error);
    if (error) throw FileSystemError("remove", part, error);
    RemoveQuietly(DeltaRecordPath(part));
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

// How a piece's copy or hashing ended.
enum class PieceIo { done, unreadable, stopped };

// Copies one piece of the installed file into the part, feeding `digest` what it writes;
// `unreadable` when the installed file cannot be read there any more (it shrank or failed). A
// piece may be gigabytes long: a stop is looked at before each buffer.
PieceIo CopyPiece(RegularFile& old, const FilePiece& piece, const fs::path& part, std::vector<char>& buffer,
                  Sha256& digest, std::stop_token stop) {
    std::fstream out(part, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) throw FileSystemError("Cannot write the download", part, GenericIoError());
    out.seekp(static_cast<std::streamoff>(piece.offset));
    uint64_t done = 0;
    while (done < piece.length) {
        if (stop.stop_requested()) return PieceIo::stopped;
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), piece.length - done));
        const std::optional<std::size_t> got = old.ReadAt(piece.old_offset + done, buffer.data(), want);
        if (!got || *got == 0) return PieceIo::unreadable;
        if (!out.write(buffer.data(), static_cast<std::streamsize>(*got))) {
            throw FileSystemError("Cannot write the download", part, GenericIoError());
        }
        digest.Update(std::string_view(buffer.data(), *got));
        done += *got;
    }
    if (!out.flush()) throw FileSystemError("Cannot write the download", part, GenericIoError());
    return PieceIo::done;
}

// Feeds `digest` what the part holds at one piece, looking at `stop` before each buffer.
PieceIo HashPiece(RegularFile& in, const FilePiece& piece, std::vector<char>& buffer, Sha256& digest,
                  std::stop_token stop) {
    uint64_t done = 0;
    while (done < piece.length) {
        if (stop.stop_requested()) return PieceIo::stopped;
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), piece.length - done));
        const std::optional<std::size_t> got = in.ReadAt(piece.offset + done, buffer.data(), want);
        if (!got || *got == 0) return PieceIo::unreadable;
        digest.Update(std::string_view(buffer.data(), *got));
        done += *got;
    }
    return PieceIo::done;
}

DeltaResult FallBack(const fs::path& part, std::string reason) {
    Discard(part);
    return DeltaResult{DeltaResult::Status::FallBack, std::move(reason)};
}

// The ranges of one assembly that other download threads may fetch ahead of it. The jobs hold it
// through a shared pointer, so a job run after its assembly has ended finds its range withdrawn and
// does nothing; `fetch` (which refers to the assembly's own state) is only ever called for a range
// taken before that, and the assembly waits for those.
class SharedFetches {
public:
    explicit SharedFetches(std::size_t pieces) : slots_(pieces) {}

    void SetFetch(std::function<FetchResult(std::size_t)> fetch) { fetch_ = std::move(fetch); }

    // Marks the piece as one a job is about to be posted for.
    void Queue(std::size_t piece) {
        const std::lock_guard held(lock_);
        slots_[piece].state = State::queued;
    }

    // Fetches the piece on this thread unless another has taken it or it was withdrawn.
    void Run(std::size_t piece) {
        {
            const std::lock_guard held(lock_);
            if (slots_[piece].state != State::queued) return;
            slots_[piece].state = State::running;
            ++running_;
        }
        FetchResult result;
        std::exception_ptr error;
        try {
            result = fetch_(piece);
        } catch (...) {
            // Raised on the assembling thread when the piece's turn comes, as if it had fetched it.
            error = std::current_exception();
        }
        const std::lock_guard held(lock_);
        Slot& slot = slots_[piece];
        slot.result = std::move(result);
        slot.error = error;
        slot.state = State::finished;
        --running_;
        changed_.notify_all();
    }

    // The piece's result: fetched here when no other thread has started it, else once that one is
    // done. For the assembling thread, in the file's order.
    FetchResult Take(std::size_t piece) {
        Run(piece);
        std::unique_lock held(lock_);
        changed_.wait(held, [&] { return slots_[piece].state == State::finished; });
        Slot& slot = slots_[piece];
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(slot.result);
    }

    // No range starts after this returns, and none is running.
    void WithdrawAndWait() {
        std::unique_lock held(lock_);
        for (Slot& slot : slots_) {
            if (slot.state == State::queued) slot.state = State::withdrawn;
        }
        changed_.wait(held, [&] { return running_ == 0; });
        fetch_ = nullptr;
    }

private:
    enum class State { none, queued, running, finished, withdrawn };
    struct Slot {
        State state = State::none;
        FetchResult result;
        std::exception_ptr error;
    };

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;  // by index of the plan's pieces
    std::size_t running_ = 0;
    std::function<FetchResult(std::size_t)> fetch_;  // set before the first job is posted
};

// Withdraws an assembly's jobs whichever way it ends, an exception included.
class WithdrawOnExit {
public:
    explicit WithdrawOnExit(std::shared_ptr<SharedFetches> fetches) : fetches_(std::move(fetches)) {}
    WithdrawOnExit(const WithdrawOnExit&) = delete;
    WithdrawOnExit& operator=(const WithdrawOnExit&) = delete;
    ~WithdrawOnExit() {
        if (fetches_) fetches_->WithdrawAndWait();
    }

private:
    std::shared_ptr<SharedFetches> fetches_;
};

// The version's list of indexes, read at most once.
struct BlockList {
    bool read = false;
    std::optional<std::vector<ManifestEntry>> entries;
    std::optional<std::vector<ManifestEntry>> coarse;  // nothing when the version has no coarse level
    std::string problem;  // why there is no list, when that is worth a note
};

// What the planning threads share at most at once for indexes and matcher tables.
constexpr uint64_t kPlanningMemory = 48ull << 20;

// A content with an installed older file and an index listed for it.
struct Candidate {
    const ManifestEntry* entry = nullptr;
    const ManifestEntry* listed = nullptr;  // its line in "blocks.txt"
    const ManifestEntry* coarse = nullptr;  // its line in "coarse-blocks.txt", when there is one
    fs::path oldFile;
    // What comparing it is expected to read: the installed file once per matching pass (the
    // coarse level's passes and one of the fine level, or the fine level's alone).
    uint64_t compareBytes = 0;
};

uint64_t ExpectedPasses(const Candidate& candidate, uint64_t matchBatch) {
    const uint64_t fineBlocks = BlockCountFor(candidate.entry->size, kDefaultBlockSize);
    if (candidate.coarse == nullptr) return (fineBlocks + matchBatch - 1) / matchBatch;
    return (BlockCountFor(candidate.entry->size, kCoarseBlockSize) + matchBatch - 1) / matchBatch + 1;
}

// One installed file's share of the comparing pass's bar: the bytes its passes read are added as
// they are read; a pass beyond those expected grows the total first, and what it did not need to
// read (a level the coarse one made unnecessary, a fallback) is added when it is done, so the bar
// ends full however the matching went.
class CompareShare {
public:
    CompareShare(ProgressReporter* bar, uint64_t expected) : bar_(bar), expected_(expected) {}
    CompareShare(const CompareShare&) = delete;
    CompareShare& operator=(const CompareShare&) = delete;
    ~CompareShare() {
        if (bar_ != nullptr && read_ < expected_) bar_->Add(expected_ - read_);
    }
    void StartPass(uint64_t size) {
        if (bar_ == nullptr || read_ + size <= expected_) return;
        bar_->Grow(read_ + size - expected_);
        expected_ = read_ + size;
    }
    void Read(uint64_t n) {
        read_ += n;
        if (bar_ != nullptr) bar_->Add(n);
    }

private:
    ProgressReporter* bar_;
    uint64_t expected_;
    uint64_t read_ = 0;
};

// What planning `candidate` may hold at most, for kPlanningMemory: each level's index (of the fine
// one the records fetched, with their numbers) and the matcher's tables, about 90 bytes per block
// looked for against an index's 12, for at worst every block of both levels.
uint64_t PlanningMemory(const Candidate& candidate) {
    const uint64_t indexes =
        std::min(candidate.listed->size, kPlanningMemory) +
        (candidate.coarse != nullptr ? std::min(candidate.coarse->size, kPlanningMemory) : 0);
    return std::min(indexes * 10, kPlanningMemory);
}

// Why a published index could not be taken, or nothing and the index.
struct IndexRead {
    std::optional<BlockIndex> index;
    std::string problem;
};

// Whether the list line of an index of `entry` claims exactly the size an index in the publisher's
// geometry has. Checked before anything is fetched or allocated for it: a list line is the
// server's word, and a size it made up must cost neither memory nor disk.
bool ListedSizeFits(const ManifestEntry& listed, const ManifestEntry& entry, uint32_t blockSize) {
    return listed.size == BlockIndexSize(entry.size, blockSize, kDefaultStrongSize);
}

// Whether a parsed index (or header) has the publisher's geometry; no other is ever matched, so a
// header claiming 64-byte blocks cannot multiply the records and the matcher's tables.
bool HasGeometry(const BlockIndex& index, uint32_t blockSize) {
    return index.block_size == blockSize && index.strong_size == kDefaultStrongSize;
}

// Reads a whole published index and checks it against its list line and the content it is for.
IndexRead ReadIndex(IPublishedFiles& published, const std::string& name, const ManifestEntry& listed,
                    std::string_view listFile, std::string_view what, const ManifestEntry& entry,
                    uint32_t blockSize, std::stop_token stop) {
    IndexRead read;
    if (!ListedSizeFits(listed, entry, blockSize)) {
        read.problem = std::string(what) + " does not match " + std::string(listFile);
        return read;
    }
    const PublishedText text = published.ReadText(name, stop);
    if (stop.stop_requested()) return read;
    if (!text.text) {
        read.problem = std::string(what) + " could not be read (" + text.error + ")";
        return read;
    }
    if (text.text->size() != listed.size || Sha256Digest(*text.text) != listed.sha256) {
        read.problem = std::string(what) + " does not match " + std::string(listFile);
        return read;
    }
    read.index = ParseBlockIndex(*text.text);
    if (read.index && !HasGeometry(*read.index, blockSize)) read.index.reset();
    if (!read.index) {
        read.problem = std::string(what) + " is damaged";
    } else if (read.index->sha256 != entry.sha256 || read.index->file_size != entry.size) {
        read.index.reset();
        read.problem = std::string(what) + " describes another content";
    }
    return read;
}

// Byte ranges of one published file fetched through a scratch file in the download folder, which
// is removed again when this goes (it holds nothing worth resuming: a few hundred kilobytes).
class RangeReader {
public:
    RangeReader(IPublishedFiles& published, std::string name, fs::path scratch, uint64_t size)
        : published_(published), name_(std::move(name)), scratch_(std::move(scratch)), size_(size) {}
    RangeReader(const RangeReader&) = delete;
    RangeReader& operator=(const RangeReader&) = delete;
    ~RangeReader() { RemoveQuietly(scratch_); }

    // The bytes of each range {offset, length} (in order, within the file), concatenated; nothing
    // with `error` set when a fetch or the scratch file fails.
    std::optional<std::string> Read(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, std::stop_token stop,
                                     std::string& error) {
        // 1. A fresh scratch file of the file's length, made by us (never a link left there).
        if (!prepared_) {
            std::error_code failure;
            fs::create_directories(scratch_.parent_path(), failure);
            fs::remove(scratch_, failure);
            if (!failure) {
                std::ofstream out(scratch_, std::ios::binary | std::ios::trunc);
                if (!out) failure = GenericIoError();
            }
            if (!failure) failure = PreallocateFile(scratch_, size_);
            if (failure) {
                error = "cannot write " + PathForMessage(scratch_) + ": " + failure.message();
                return std::nullopt;
            }
            prepared_ = true;
        }
        // 2. The ranges, then their bytes read back on a descriptor checked to be a regular file.
        for (const auto& [offset, length] : ranges) {
            const FetchResult fetched = published_.FetchRange(name_, scratch_, offset, length, stop, {});
            if (fetched.status != FetchStatus::Ok) {
                error = fetched.status == FetchStatus::Stopped ? "stopped" : fetched.error;
                rangesUnsupported_ = fetched.rangesUnsupported;
                return std::nullopt;
            }
        }
        RegularFile in(scratch_);
        std::string bytes;
        for (const auto& [offset, length] : ranges) {
            const std::size_t at = bytes.size();
            bytes.resize(at + static_cast<std::size_t>(length));
            std::size_t done = 0;
            while (done < length) {
                const std::optional<std::size_t> got = in.ReadAt(offset + done, bytes.data() + at + done, length - done);
                if (!got || *got == 0) {
                    error = "cannot read " + PathForMessage(scratch_);
                    return std::nullopt;
                }
                done += *got;
            }
        }
        return bytes;
    }

    // Whether the last failure was a server answering a range with the whole file.
    [[nodiscard]] bool RangesUnsupported() const { return rangesUnsupported_; }

private:
    IPublishedFiles& published_;
    std::string name_;
    fs::path scratch_;
    uint64_t size_;
    bool prepared_ = false;
    bool rangesUnsupported_ = false;
};

// The reason of a fallback for a failed read of the fine index's ranges.
std::string RangeProblem(const RangeReader& reader, const std::string& error) {
    return reader.RangesUnsupported() ? "the download server answered a byte range with the whole file"
                                      : "its block index could not be read (" + error + ")";
}

// The pieces of the coarse plan, with each region it fetches replaced by what the fine plan found
// there; neighbours merged as PlanPieces merges them (AppendPiece).
std::vector<FilePiece> CombinePieces(const std::vector<FilePiece>& coarse, const std::vector<FilePiece>& fine) {
    std::vector<FilePiece> pieces;
    std::size_t first = 0;
    for (const FilePiece& region : coarse) {
        if (region.source == FilePiece::Source::old_file) {
            AppendPiece(pieces, region);
            continue;
        }
        const uint64_t end = region.offset + region.length;
        while (first < fine.size() && fine[first].offset + fine[first].length <= region.offset) ++first;
        for (std::size_t at = first; at < fine.size() && fine[at].offset < end; ++at) {
            FilePiece piece = fine[at];
            const uint64_t from = std::max(piece.offset, region.offset);
            const uint64_t to = std::min(piece.offset + piece.length, end);
            if (piece.source == FilePiece::Source::old_file) piece.old_offset += from - piece.offset;
            piece.offset = from;
            piece.length = to - from;
            AppendPiece(pieces, piece);
        }
    }
    return pieces;
}

// A run of the installed file shorter than this between two fetched ranges is fetched with them:
// another range request costs a round trip, and 16 KiB take less than one on any line worth a
// delta (1.3 ms at 100 Mbit/s). Longer runs are not: with 1 % of a file changed in scattered 4 KiB
// runs, merging across 64 KiB fetched half as much again (bench/delta.sh, case a) for 8 % fewer
// requests.
constexpr uint64_t kWorthARequest = 16384;

// The pieces with each short found run between two fetched ones fetched with them, as one range.
std::vector<FilePiece> FetchAcrossShortRuns(const std::vector<FilePiece>& pieces) {
    std::vector<FilePiece> merged;
    for (const FilePiece& piece : pieces) {
        const std::size_t count = merged.size();
        if (piece.source == FilePiece::Source::fetch && count >= 2 &&
            merged[count - 1].source == FilePiece::Source::old_file && merged[count - 1].length < kWorthARequest &&
            merged[count - 2].source == FilePiece::Source::fetch) {
            const uint64_t run = merged.back().length;
            merged.pop_back();
            merged.back().length += run + piece.length;
            continue;
        }
        merged.push_back(piece);
    }
    return merged;
}

// A piece is recorded as done only when it is complete, so pieces of any length are cut into
// chunks of at most `chunk` bytes: an update cut short loses at most a chunk of what it fetched or
// copied (not a 4 GiB piece at 99 %).
// The parts of the old file that no old-file piece of `pieces` takes, each widened by `margin` on
// both sides (a block of the next level may straddle the edge), merged, as {offset, length}; the
// last one runs to the end of any file.
std::vector<std::pair<uint64_t, uint64_t>> OldRangesLeft(const std::vector<FilePiece>& pieces, uint64_t margin) {
    std::vector<std::pair<uint64_t, uint64_t>> taken;  // {offset, end}
    for (const FilePiece& piece : pieces) {
        if (piece.source == FilePiece::Source::old_file) taken.emplace_back(piece.old_offset, piece.old_offset + piece.length);
    }
    std::sort(taken.begin(), taken.end());
    std::vector<std::pair<uint64_t, uint64_t>> left;
    const auto add = [&](uint64_t start, uint64_t end) {
        start = start > margin ? start - margin : 0;
        end = end > UINT64_MAX - margin ? UINT64_MAX : end + margin;
        if (!left.empty() && left.back().first + left.back().second >= start) {
            left.back().second = std::max(left.back().first + left.back().second, end) - left.back().first;
        } else {
            left.emplace_back(start, end - start);
        }
    };
    uint64_t at = 0;
    for (const auto& [start, end] : taken) {
        if (start > at) add(at, start);
        at = std::max(at, end);
    }
    add(at, UINT64_MAX);
    return left;
}

std::vector<FilePiece> InChunks(const std::vector<FilePiece>& pieces, uint64_t chunk) {
    std::vector<FilePiece> chunks;
    for (FilePiece piece : pieces) {
        while (chunk != 0 && piece.length > chunk) {
            FilePiece first = piece;
            first.length = chunk;
            chunks.push_back(first);
            piece.offset += chunk;
            if (piece.source == FilePiece::Source::old_file) piece.old_offset += chunk;
            piece.length -= chunk;
        }
        chunks.push_back(piece);
    }
    return chunks;
}

// Steps 3 to 5 of planning one content; nothing when it is fetched as usual (after a note when
// that is a failure).
std::optional<DeltaPlan> PlanOne(IPublishedFiles& published, const std::string& version, const Candidate& candidate,
                                 const PackedCopies& copies, const fs::path& downloadFolder, uint64_t pieceChunk,
                                 uint64_t matchBatch, std::stop_token stop, ProgressReporter* comparing,
                                 const std::function<void(const ManifestEntry&, const std::string&)>& fallBack) {
    const ManifestEntry& entry = *candidate.entry;
    DeltaPlan plan;
    plan.oldFile = candidate.oldFile;
    CompareShare share(comparing, candidate.compareBytes);
    const auto planPieces = [&](const BlockIndex& index, const std::vector<bool>* wanted,
                                std::vector<FilePiece>& pieces,
                                const std::vector<std::pair<uint64_t, uint64_t>>* oldRanges = nullptr) {
        try {
            InputFile old(candidate.oldFile);
            share.StartPass(old.Size());
            std::optional<std::vector<FilePiece>> planned =
                PlanPieces(index, old, wanted, stop, [&share](uint64_t n) { share.Read(n); }, oldRanges);
            if (!planned) {
                if (!stop.stop_requested()) fallBack(entry, "matching it against the installed file would cost too much");
                return false;
            }
            pieces = std::move(*planned);
            return true;
        } catch (const std::runtime_error& error) {
            fallBack(entry, std::string("the installed file could not be read (") + error.what() + ")");
            return false;
        }
    };
    const std::string fineName = version + "/" + BlockIndexPath(entry.path);
    // The fine index's listed size is checked before either level is fetched.
    if (!ListedSizeFits(*candidate.listed, entry, kDefaultBlockSize)) {
        fallBack(entry, "its block index does not match " + std::string(kBlockListFile));
        return std::nullopt;
    }

    // Without a coarse level, a fine index that one pass can hold is read whole, checked like any
    // published file, then against the content it is for.
    const uint64_t fineBlocks = BlockCountFor(entry.size, kDefaultBlockSize);
    if (candidate.coarse == nullptr && fineBlocks <= matchBatch) {
        // 3. The fine index whole.
        IndexRead fine =
            ReadIndex(published, fineName, *candidate.listed, kBlockListFile, "its block index", entry,
                      kDefaultBlockSize, stop);
        if (stop.stop_requested()) return std::nullopt;
        if (!fine.index) {
            fallBack(entry, fine.problem);
            return std::nullopt;
        }
        // 4. The pieces the installed file holds.
        if (!planPieces(*fine.index, nullptr, plan.pieces)) return std::nullopt;
    } else {
        // 3. The coarse index whole, and the long runs of the installed file it finds; without a
        //    coarse level (a large fine index alone) the whole file is still to be found.
        std::vector<FilePiece> coarsePieces{FilePiece{FilePiece::Source::fetch, 0, entry.size, 0}};
        if (candidate.coarse != nullptr) {
            IndexRead coarse = ReadIndex(published, version + "/" + CoarseIndexPath(entry.path), *candidate.coarse,
                                         kCoarseListFile, "its coarse block index", entry, kCoarseBlockSize, stop);
            if (stop.stop_requested()) return std::nullopt;
            if (!coarse.index) {
                fallBack(entry, coarse.problem);
                return std::nullopt;
            }
            if (coarse.index->BlockCount() <= matchBatch) {
                if (!planPieces(*coarse.index, nullptr, coarsePieces)) return std::nullopt;
            } else {
                // A pass for each batch of blocks, each filling in what it found.
                const BlockIndex& whole = *coarse.index;
                const std::size_t strong = whole.strong_size;
                for (std::size_t first = 0; first < whole.BlockCount(); first += static_cast<std::size_t>(matchBatch)) {
                    const std::size_t end = std::min(whole.BlockCount(), first + static_cast<std::size_t>(matchBatch));
                    BlockIndex batch{whole.sha256, whole.file_size, whole.block_size, whole.strong_size, {}, {}, {}};
                    batch.weak.assign(whole.weak.begin() + static_cast<std::ptrdiff_t>(first),
                                      whole.weak.begin() + static_cast<std::ptrdiff_t>(end));
                    batch.strong.assign(whole.strong.begin() + static_cast<std::ptrdiff_t>(first * strong),
                                        whole.strong.begin() + static_cast<std::ptrdiff_t>(end * strong));
                    batch.numbers.resize(end - first);
                    std::iota(batch.numbers.begin(), batch.numbers.end(), uint64_t{first});
                    std::vector<FilePiece> found;
                    if (!planPieces(batch, nullptr, found)) return std::nullopt;
                    coarsePieces = CombinePieces(coarsePieces, found);
                }
            }
        }

        // 4. Of the fine index, its header and then only the records under the regions the coarse
        //    level did not find, neighbouring ranges merged. Its size in "blocks.txt" must be what
        //    the header makes of it, so every record lies where it is computed.
        const uint64_t fineSize = candidate.listed->size;
        RangeReader reader(published, fineName, downloadFolder / (entry.sha256 + ".blocks.part"), fineSize);
        std::string error;
        const std::optional<std::string> head =
            reader.Read({{0, std::min(fineSize, kMaxBlockIndexHeader)}}, stop, error);
        if (stop.stop_requested()) return std::nullopt;
        if (!head) {
            fallBack(entry, RangeProblem(reader, error));
            return std::nullopt;
        }
        std::optional<BlockIndexHeader> header = ParseBlockIndexHeader(*head);
        if (!header || !HasGeometry(header->index, kDefaultBlockSize)) {
            fallBack(entry, "its block index is damaged");
            return std::nullopt;
        }
        BlockIndex& fine = header->index;
        if (fine.sha256 != entry.sha256 || fine.file_size != entry.size) {
            fallBack(entry, "its block index describes another content");
            return std::nullopt;
        }
        const uint64_t record = 4 + uint64_t{fine.strong_size};
        const uint64_t blocks = BlockCountFor(fine.file_size, fine.block_size);
        if (fineSize < header->size || (fineSize - header->size) % record != 0 ||
            (fineSize - header->size) / record != blocks) {
            fallBack(entry, "its block index does not match " + std::string(kBlockListFile));
            return std::nullopt;
        }
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // {first block, end block}
        for (const FilePiece& region : coarsePieces) {
            if (region.source != FilePiece::Source::fetch) continue;
            const uint64_t first = region.offset / fine.block_size;
            const uint64_t end = std::min(blocks, (region.offset + region.length + fine.block_size - 1) / fine.block_size);
            if (!ranges.empty() && ranges.back().second >= first) {
                ranges.back().second = std::max(ranges.back().second, end);
            } else {
                ranges.emplace_back(first, end);
            }
        }
        // 5. Pass by pass, the records of at most `matchBatch` of those blocks, each with its
        //    block's number (a large file's index is never held whole), matched in the installed
        //    file; what a pass finds fills in the regions still to fetch. With a coarse level they
        //    are looked for where it placed nothing (OldRangesLeft): the bytes of a changed coarse
        //    block's neighbourhood lie there, and rolling over the runs it placed would cost a
        //    step per byte of the whole file for blocks that are not in them.
        const std::vector<std::pair<uint64_t, uint64_t>> oldRanges = OldRangesLeft(coarsePieces, kDefaultBlockSize);
        plan.pieces = std::move(coarsePieces);
        std::size_t nextRange = 0;
        uint64_t nextBlock = ranges.empty() ? 0 : ranges.front().first;
        while (nextRange < ranges.size()) {
            std::vector<std::pair<uint64_t, uint64_t>> batch;  // {first block, end block}
            uint64_t batchBlocks = 0;
            while (nextRange < ranges.size() && batchBlocks < matchBatch) {
                const uint64_t take = std::min(ranges[nextRange].second - nextBlock, matchBatch - batchBlocks);
                batch.emplace_back(nextBlock, nextBlock + take);
                batchBlocks += take;
                nextBlock += take;
                if (nextBlock == ranges[nextRange].second && ++nextRange < ranges.size()) {
                    nextBlock = ranges[nextRange].first;
                }
            }
            std::vector<std::pair<uint64_t, uint64_t>> byteRanges;
            for (const auto& [first, end] : batch) {
                byteRanges.emplace_back(header->size + first * record, (end - first) * record);
            }
            const std::optional<std::string> records = reader.Read(byteRanges, stop, error);
            if (stop.stop_requested()) return std::nullopt;
            if (!records) {
                fallBack(entry, RangeProblem(reader, error));
                return std::nullopt;
            }
            fine.weak.clear();
            fine.strong.clear();
            fine.numbers.clear();
            const std::size_t count = records->size() / static_cast<std::size_t>(record);
            fine.weak.reserve(count);
            fine.strong.reserve(count * fine.strong_size);
            fine.numbers.reserve(count);
            std::size_t at = 0;
            for (const auto& [first, end] : batch) {
                for (uint64_t block = first; block < end; ++block, at += static_cast<std::size_t>(record)) {
                    uint32_t weak = 0;
                    for (uint32_t i = 0; i < 4; ++i) {
                        weak |= static_cast<uint32_t>(static_cast<uint8_t>((*records)[at + i])) << (8 * i);
                    }
                    fine.weak.push_back(weak);
                    fine.strong.insert(fine.strong.end(), records->begin() + static_cast<std::ptrdiff_t>(at + 4),
                                       records->begin() + static_cast<std::ptrdiff_t>(at + 4 + fine.strong_size));
                    fine.numbers.push_back(block);
                }
            }
            std::vector<FilePiece> finePieces;
            if (!planPieces(fine, nullptr, finePieces, candidate.coarse != nullptr ? &oldRanges : nullptr)) {
                return std::nullopt;
            }
            plan.pieces = CombinePieces(plan.pieces, finePieces);
        }
    }
    plan.pieces = InChunks(FetchAcrossShortRuns(plan.pieces), pieceChunk);
    for (const FilePiece& piece : plan.pieces) {
        if (piece.source == FilePiece::Source::fetch) plan.fetchBytes += piece.length;
    }

    // 6. Worth it only when it fetches less than the usual download (the compressed copy, when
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
                      const fs::path& game, const fs::path& downloadFolder, uint64_t pieceChunk,
                      std::stop_token stop, std::function<void(std::string_view)> note, StepHook onStep,
                      uint64_t matchBatch, ProgressReporter* comparing) {
    DeltaPlans plans;
    matchBatch = std::max<uint64_t>(matchBatch, 1);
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
            // 2b. Its coarse level, when the version has one.
            if (list.entries) {
                const PublishedText coarse = published.ReadText(version + "/" + std::string(kCoarseListFile), stop);
                if (stop.stop_requested()) return plans;
                if (coarse.text) {
                    list.coarse = ParseBlockList(*coarse.text, kCoarseListHeader);
                    if (!list.coarse) {
                        list.problem = "the list of coarse block indexes of version " + version + " is damaged";
                    }
                } else if (!coarse.missing) {
                    list.problem = "the list of coarse block indexes of version " + version +
                                   " could not be read (" + coarse.error + ")";
                }
                if (!list.problem.empty()) list.entries.reset();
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
        const ManifestEntry* coarse = list.coarse ? FindEntry(*list.coarse, entry->path) : nullptr;
        candidates.push_back(Candidate{entry, listed, coarse, std::move(oldFile), 0});
    }

    // The comparing pass announces itself with what it expects to read; a sum past 2^64 bytes is
    // no real disk, and saturates.
    if (comparing != nullptr && !candidates.empty()) {
        for (Candidate& candidate : candidates) {
            std::error_code error;
            const uint64_t size = fs::file_size(candidate.oldFile, error);
            const uint64_t passes = ExpectedPasses(candidate, matchBatch);
            candidate.compareBytes = error ? 0 : (size > UINT64_MAX / passes ? UINT64_MAX : size * passes);
            comparing->Grow(candidate.compareBytes);
        }
        comparing->Add(0);
    }

    // 3 to 5 for several contents at once: matching is bound by the processor, one core per file.
    //    A plan holds its indexes and the matcher's tables (PlanningMemory), so plans start while
    //    they fit in kPlanningMemory together (one always may).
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
                need = PlanningMemory(candidates[mine]);
                freed.wait(held, [&] { return inUse == 0 || inUse + need <= kPlanningMemory; });
                inUse += need;
            }
            std::optional<DeltaPlan> plan;
            try {
                if (!stop.stop_requested()) plan = PlanOne(published, version, candidates[mine], copies, downloadFolder, pieceChunk,
                                                         matchBatch, stop, comparing, fallBack);
            } catch (const std::bad_alloc&) {
                // The delta only saves bytes: without the memory for it the file is fetched whole.
                plan.reset();
                fallBack(*candidates[mine].entry, "there is not enough memory to match it");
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
    // The pass's last event: the bar full.
    if (comparing != nullptr && !candidates.empty() && !stop.stop_requested()) comparing->ReportNow();
    return plans;
}

DeltaResult AssembleDelta(IPublishedFiles& published, std::string_view name, const ManifestEntry& entry,
                          const DeltaPlan& plan, const fs::path& part, std::stop_token stop,
                          ProgressReporter& reporter, std::atomic<uint64_t>& counted, const StepHook& onStep,
                          const PostJob& post) {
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

    // 2. What earlier runs did counts at once: fetched bytes as received, copied ones as copied
    //    (they move the bar, not the speed).
    for (const FilePiece& piece : plan.pieces) {
        if (!isDone(piece)) continue;
        counted += piece.length;
        if (piece.source == FilePiece::Source::fetch) {
            reporter.Add(piece.length);
        } else {
            reporter.AddCopied(piece.length);
        }
    }

    // 3. The installed file, a regular file only (checked on the open descriptor).
    RegularFile old(plan.oldFile);
    if (!old.is_open() || !IsPlainFile(plan.oldFile)) {
        return FallBack(part, "the installed file could not be opened");
    }

    // One range into the part, on whichever thread fetches it. A piece counts at most its length,
    // even when a source retries it on another server.
    const auto fetchPiece = [&](const FilePiece& piece) {
        uint64_t pieceCounted = 0;
        return published.FetchRange(name, part, piece.offset, piece.length, stop, [&](uint64_t n) {
            const uint64_t add = std::min(n, piece.length - pieceCounted);
            pieceCounted += add;
            counted += add;
            reporter.Add(add);
        });
    };

    // 4. Each pending piece written and flushed, then recorded. The part is hashed in the same
    //    pass, piece after piece in order: copied bytes as they are written, everything else read
    //    back from the part (fetched pieces are small and still in the cache). A fallback found
    //    here removes the part only once no other thread fetches into it any more.
    std::vector<char> buffer(kCopyBuffer);
    Sha256 digest;
    const auto writePieces = [&]() -> DeltaResult {
        const DeltaResult stopped{DeltaResult::Status::Stopped, {}};
        const auto fallBack = [](std::string reason) {
            return DeltaResult{DeltaResult::Status::FallBack, std::move(reason)};
        };

        // 4a. The pending ranges for the other download threads, when there are any to help.
        std::shared_ptr<SharedFetches> shared;
        if (post) {
            shared = std::make_shared<SharedFetches>(plan.pieces.size());
            shared->SetFetch([&](std::size_t index) { return fetchPiece(plan.pieces[index]); });
        }
        const WithdrawOnExit withdraw(shared);
        if (shared) {
            for (std::size_t index = 0; index < plan.pieces.size(); ++index) {
                const FilePiece& piece = plan.pieces[index];
                if (piece.source != FilePiece::Source::fetch || isDone(piece)) continue;
                shared->Queue(index);
                post([shared, index] { shared->Run(index); });
            }
        }

        std::unique_ptr<RegularFile> written;
        // False when stopped.
        const auto hashWritten = [&](const FilePiece& piece) {
            if (!written) written = std::make_unique<RegularFile>(part);
            const PieceIo hashed =
                written->is_open() ? HashPiece(*written, piece, buffer, digest, stop) : PieceIo::unreadable;
            if (hashed == PieceIo::unreadable) throw FileSystemError("Cannot read the download", part, GenericIoError());
            return hashed == PieceIo::done;
        };
        for (std::size_t index = 0; index < plan.pieces.size(); ++index) {
            const FilePiece& piece = plan.pieces[index];
            if (stop.stop_requested()) return stopped;
            if (isDone(piece)) {
                if (!hashWritten(piece)) return stopped;
                continue;
            }
            if (piece.source == FilePiece::Source::old_file) {
                Step(onStep, "copy delta piece");
                const PieceIo copied = CopyPiece(old, piece, part, buffer, digest, stop);
                // A piece cut short by a stop is not recorded: the next run copies it again.
                if (copied == PieceIo::stopped) return stopped;
                if (copied == PieceIo::unreadable) return fallBack("the installed file could not be read");
                counted += piece.length;
                reporter.AddCopied(piece.length);
            } else {
                const FetchResult fetched = shared ? shared->Take(index) : fetchPiece(piece);
                if (fetched.status == FetchStatus::Stopped) return stopped;
                // The disk failing to take the bytes fails the download, as it fails any other: the
                // whole file would meet the same disk. Part and record stay for the next run.
                if (fetched.status == FetchStatus::Failed && fetched.localFailure) {
                    throw std::runtime_error(fetched.error);
                }
                // Whatever else made a range fail (a server that ignores ranges, answers another range
                // or too few bytes, a 416, every server failing), the same range fails again on the
                // next run: the whole file is the way forward.
                if (fetched.status == FetchStatus::Failed) {
                    if (fetched.rangesUnsupported) {
                        return fallBack("the download server answered a byte range with the whole file");
                    }
                    return fallBack("a byte range of it could not be fetched (" + fetched.error + ")");
                }
                // Recorded before it is hashed, so a stop while hashing does not fetch it again.
                AppendDone(record, piece, onStep);
                if (!hashWritten(piece)) return stopped;
                continue;
            }
            AppendDone(record, piece, onStep);
        }
        return DeltaResult{DeltaResult::Status::Ok, {}};
    };
    const DeltaResult written = writePieces();
    if (written.status == DeltaResult::Status::FallBack) return FallBack(part, written.reason);
    if (written.status == DeltaResult::Status::Stopped) return written;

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

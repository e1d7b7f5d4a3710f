// Delta downloads: a changed file whose older version is installed at the same path is assembled
// from the pieces the installed file already holds and byte ranges of the published file for the
// rest, guided by the version's block index of that file (formats/block_index.h).
//
// PlanDeltas decides, before the download phase, which contents go this way and how many bytes
// each will fetch (the phase's progress total counts those, not the file's size). Where the version
// has a coarse index of a file, it matches that first and fetches only the fine records under the
// regions the coarse level did not find, as byte ranges of the fine index (through a scratch file
// beside the part that it removes again). AssembleDelta
// then writes the part in the download folder piece by piece, each piece recorded as done in a
// record beside the part only after it is written and flushed, so an interrupted update resumes
// without fetching a piece again. The assembled part is verified against the manifest digest like
// every other download: the index only saves bytes, it never vouches for them.
//
// Whatever goes wrong on this path (no index, a damaged one, a server that answers byte ranges
// with the whole file, an assembled file with the wrong digest) costs nothing but the bytes: the
// content is fetched whole as before, with one note naming the file and the reason.
//
// Threads: PlanDeltas runs on the patcher's worker; AssembleDelta on any download thread, one call
// per part at a time. Both call `note` and `onStep` on their own thread. Given a way to post jobs,
// AssembleDelta lets other download threads fetch its ranges ahead of it; everything else of an
// assembly (copies, the record, the digest, `onStep`) stays on the thread that called it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/block_index.h"
#include "formats/manifest.h"
#include "formats/packed_copies.h"
#include "patching/install_build.h"
#include "patching/progress_reporter.h"
#include "published/published_files.h"

namespace Tav::Launcher {

// The most blocks one matching pass looks for: its records, their numbers and the matcher's tables
// take about 100 bytes a block, some 26 MiB for these, so a file of any size is matched in bounded
// memory, in as many passes over the installed file as it takes (a pass covers 16 GiB of the new
// file at the coarse level, 1 GiB at the fine level).
inline constexpr uint64_t kMatchBatchBlocks = uint64_t{1} << 18;

// How one content is assembled: `pieces` cover the new file in order, the old ones read from
// `oldFile` (the installed file at the entry's path).
struct DeltaPlan {
    std::filesystem::path oldFile;
    // In the new file's order, none longer than PlanDeltas' `pieceChunk` (each is recorded as
    // done on its own).
    std::vector<FilePiece> pieces;
    // The sum of the lengths of the pieces to fetch.
    uint64_t fetchBytes = 0;
};

// The plans of one update, by content digest, and where its notes and steps go.
struct DeltaPlans {
    std::unordered_map<std::string, DeltaPlan> byDigest;
    // One sentence per content that falls back to a whole download, naming it and the reason.
    std::function<void(std::string_view)> note;
    // Called before each change AssembleDelta makes to the disk (see StepHook).
    StepHook onStep;

    [[nodiscard]] const DeltaPlan* Find(std::string_view sha256) const;
};

// Plans every content of `toFetch` (once per digest) whose path has an installed regular file in
// `game` (not a symbolic link) and whose version `versionText` lists a block index in "blocks.txt",
// unless the download folder already holds a part of that content begun another way (a whole or
// ranged download resumes as it was). "blocks.txt" and "coarse-blocks.txt" are read once, and only
// when some content has an installed file; a damaged or unreadable coarse list is noted like a
// damaged "blocks.txt". A content is planned only when the delta fetches fewer bytes than the usual
// download would: the file's size, or its compressed copy's size when the build has one. A listed
// index that cannot be read, does not match its "blocks.txt" line (its listed size must be exactly
// what the publisher's geometry gives for the entry, checked before anything is fetched), does not
// parse, has another geometry or describes another content, matching that would cost too much
// (PlanPieces gives up) or runs out of memory, and an installed file that cannot be read, each
// give one note naming the file; a "blocks.txt" that cannot be read or is damaged gives one note
// for the update. A file that
// "blocks.txt" does not list gets a note only when it is large enough that publishing indexes it
// by default (kBlockIndexMinFileSize): smaller ones are never expected to have an index. Reads each
// installed file once through the matcher's bounded buffer, several files at once on their own
// threads (as many as there are cores, at most 4) while their indexes and the matcher's tables
// fit in 48 MiB together (a single one always runs). Notes one at a time, from any of those
// threads. Each level looks for at most `matchBatch` blocks in one pass over the installed file
// (kMatchBatchBlocks in the launcher): a level with more is matched in several passes, each for the
// blocks the earlier ones did not find, and a fine index without a coarse level that holds more is
// read by the ranges of each pass's records instead of whole. A found run shorter than 16 KiB
// between two fetched ranges is fetched with them (one request instead of two). Pieces longer than
// `pieceChunk` (the range size of whole downloads; 0: no limit) are cut into chunks of that length.
// With `comparing` (a reporter of the comparing kind, its total 0), the reading of the installed
// files is its progress: when some file is to be compared, its total becomes the installed files'
// sizes times the passes expected and it announces itself, counts each read, and ends full.
// Returns what it planned so far when `stop` is requested. Raises nothing for the path's
// own failures; raises what a thread could not help (out of memory).
[[nodiscard]] DeltaPlans PlanDeltas(IPublishedFiles& published, std::string_view versionText,
                                    const std::vector<const ManifestEntry*>& toFetch,
                                    const PackedCopies& copies, const std::filesystem::path& game,
                                    const std::filesystem::path& downloadFolder, uint64_t pieceChunk,
                                    std::stop_token stop, std::function<void(std::string_view)> note,
                                    StepHook onStep, uint64_t matchBatch = kMatchBatchBlocks,
                                    ProgressReporter* comparing = nullptr);

// The record beside a delta part: ".delta" appended to the part's last component.
[[nodiscard]] std::filesystem::path DeltaRecordPath(const std::filesystem::path& part);

struct DeltaResult {
    enum class Status : int {
        Ok = 0,        // `part` holds exactly the entry's content; its record is removed
        Stopped = 1,   // a stop was requested; part and record stay for the next run
        FallBack = 2,  // the content must be fetched whole; part and record are removed
    };
    Status status = Status::FallBack;
    // Why, for FallBack: the end of the note's sentence ("its block index is damaged").
    std::string reason;
};

// Hands a job to the other download threads: one of them runs it when it has nothing else to do,
// or none does (the download may end first, or have no other thread). Posting never waits for a job
// to run.
using PostJob = std::function<void(std::function<void()> job)>;

// Assembles `entry` in `part` following `plan`, fetching the missing pieces as byte ranges of the
// published file `name`, resuming the pieces the record lists as done. Every piece is counted in
// `reporter` and `counted` (those done by an earlier run at once): fetched bytes as received,
// copied ones with AddCopied, so the bar moves while a large file is copied but the speed does
// not. A range fetch that fails falls back, unless the disk failed to take its bytes
// (FetchResult::localFailure): that raises std::runtime_error with the fetch's sentence, as a
// whole download fails, and part and record stay for the next run. Raises FileSystemErrors when the part or record cannot be
// written or the part read back. The digest is taken in the same pass as the pieces are written.
// A stop is looked at before every piece and every MiB copied or hashed.
// With `post`, every pending range is posted as a job, so idle download threads fetch ranges ahead
// while this thread copies, records and hashes in the file's order: it takes a range no other
// thread has started itself, and waits for one that another is fetching. A range's result is
// judged when its turn comes, as without `post`, so the record, the digest, the notes and a
// fallback's reason are the same; other threads only write the bytes of their ranges into the part
// and add to `reporter` and `counted`. Before returning or raising, AssembleDelta withdraws the
// jobs no thread has started and waits for those running, so nothing writes into the part after
// it (a fallback removes it). Without `post` every range is fetched here, one after the other.
// Record format (ASCII, LF line ends): "delta " SIZE " " SHA256 LF, then "done " OFFSET " " LENGTH
// LF per piece done; a last line without its LF counts for nothing.
[[nodiscard]] DeltaResult AssembleDelta(IPublishedFiles& published, std::string_view name,
                                        const ManifestEntry& entry, const DeltaPlan& plan,
                                        const std::filesystem::path& part, std::stop_token stop,
                                        ProgressReporter& reporter, std::atomic<uint64_t>& counted,
                                        const StepHook& onStep = {}, const PostJob& post = {});

}  // namespace Tav::Launcher

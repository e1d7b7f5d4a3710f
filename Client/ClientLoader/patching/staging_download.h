// Downloading the files an update cannot take from the installed game into the staging folder.
//
// DownloadIntoStaging fetches the listed files from the published build, verifies each one
// against its manifest entry and places it at every path of the staging folder that holds that
// content. Identical contents are fetched once; files larger than the range size are fetched as
// parallel byte ranges that resume across runs (a part file plus its range record beside it);
// a file with a compressed copy in the build is fetched as that copy and unpacked; a content that
// comes out wrong is fetched again. Verified parts stay in the download folder, named after their
// digest, so a later run finds them; the staging folder gets hard links to them (or copies).
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "formats/manifest.h"
#include "formats/packed_copies.h"
#include "patching/delta_download.h"
#include "patching/progress_reporter.h"
#include "published/published_files.h"

namespace Tav::Launcher {

// How large files are split. The composition passes 128 MiB.
struct RangePolicy {
    // Files larger than this are fetched as ranges of this size; 0 switches ranges off.
    uint64_t rangeSize = 134217728;
};

// The result of fetching one content.
struct VerifiedDownload {
    enum class Status : int {
        Ok = 0,       // `file` holds exactly the expected content
        Stopped = 1,  // a stop was requested
        Failed = 2,   // the content did not come out right within the attempts allowed
    };
    Status status = Status::Failed;
    // The verified file in the download folder; empty unless Ok.
    std::filesystem::path file;
};

// Creates the target's parent folders, then hard-links the target to `source`, or copies it
// (overwriting the target) when no link can be made. Raises FileSystemError for
// "create_directories" or "copy_file".
void LinkOrCopy(const std::filesystem::path& source, const std::filesystem::path& target);

// Obtains `entry`'s content in `part` from the published file `name`, with up to `attempts`
// fetches (a part that already holds the content costs one hash and no fetch). `counted` is what
// this content has added to `reporter` so far; it is updated as bytes arrive and are taken back.
// Raises a runtime error with the source's text when a fetch fails, and file-system errors.
// Thread: the caller's; `counted` belongs to the caller alone.
[[nodiscard]] VerifiedDownload DownloadVerified(IPublishedFiles& published, std::string_view name,
                                                const ManifestEntry& entry,
                                                const std::filesystem::path& part,
                                                std::stop_token stop, ProgressReporter& reporter,
                                                uint64_t& counted, int attempts);

// Fetches every entry of `toFetch` into `stagingFolder` / entry path, through parts in
// `downloadFolder`, with at most `mostConnections` threads. `versionText` is the build's version
// in its four-number form; published names are version + "/files/" + path, and version + "/" +
// the copy path for compressed copies.
//
// Returns true when every content was fetched, verified and placed; false when `stop` was
// triggered (parts, range records and placed files stay for the next run). Every other failure is
// raised: the first source or file-system error of any thread (all threads then stop), or, once
// all threads are done, "The following files in the published build do not match their
// manifest:" with the paths that came out wrong, one per line, in byte order.
// `outConnections` receives the number of threads started, `outRanges` the largest number of
// ranges any one file was split into (0 when none was split). A content that `deltas` plans is
// assembled by AssembleDelta instead (never split into ranges); when that falls back, it gets one
// note through `deltas` and is fetched whole (through its compressed copy when it has one).
// Threads: one per task (a whole content, a range of a ranged one) and one per fetched piece of a
// delta plan beyond its first, at most `mostConnections` and at least one. A thread that finds no
// task left fetches the pieces of the delta files being assembled, in the files' order, until no
// assembly is left; so one changed file of many pieces is fetched over all the connections.
//
// Thread: blocks the caller until all its threads have ended. `toFetch` entries, `copies`,
// `published` and `reporter` must stay valid for the call.
[[nodiscard]] bool DownloadIntoStaging(IPublishedFiles& published, std::string_view versionText,
                                       const std::vector<const ManifestEntry*>& toFetch,
                                       const PackedCopies& copies,
                                       const std::filesystem::path& downloadFolder,
                                       const std::filesystem::path& stagingFolder,
                                       uint64_t mostConnections, RangePolicy rangePolicy,
                                       std::stop_token stop, ProgressReporter& reporter,
                                       uint64_t& outConnections, uint64_t& outRanges,
                                       const DeltaPlans* deltas = nullptr);

}  // namespace Tav::Launcher

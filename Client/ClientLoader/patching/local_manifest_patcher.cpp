#include "patching/local_manifest_patcher.h"

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file_links.h"
#include "core/file_system_error.h"
#include "core/text.h"
#include "formats/packed_copies.h"
#include "patching/folder_lock.h"
#include "patching/progress_reporter.h"
#include "patching/update_plan.h"
#include "patching/verify_installed_files.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

// Ends an operation without a result event: a stop was requested.
struct Stopped {};

void Step(const PatcherSetup& setup, std::string_view step) {
    if (setup.onStep) setup.onStep(step);
}

void Note(const PatcherSetup& setup, const std::string& note) {
    if (setup.onNote) setup.onNote(note);
}

// A manifest the patcher cannot install even though it parses: a published file in the launcher's
// own folder (".launcher" itself would take the build record's place; anything beneath it would be
// linked over the installed build's record and written through), a file with paths beneath it,
// or sizes no file system holds (their sums would wrap).
bool IsInstallable(const std::vector<ManifestEntry>& manifest) {
    for (const ManifestEntry& entry : manifest) {
        if (NamesLauncherFolder(entry.path)) return false;
    }
    return HasPossibleSizes(manifest) && !FindPathBeneathFile(manifest);
}

// Steps 2 and 3: the published manifest and compressed copies.
struct PublishedBuild {
    std::vector<ManifestEntry> manifest;
    PackedCopies copies;
};

PublishedBuild ReadPublishedBuild(IPublishedFiles& published, const std::string& t, std::stop_token stop) {
    PublishedBuild build;
    // 2. The manifest.
    const PublishedText manifestText = published.ReadText(t + "/manifest.txt", stop);
    if (!manifestText.text) {
        if (stop.stop_requested()) throw Stopped{};
        throw std::runtime_error("Cannot update to " + t + ": " + manifestText.error);
    }
    std::optional<std::vector<ManifestEntry>> manifest = ParseManifest(*manifestText.text);
    if (!manifest || !IsInstallable(*manifest)) {
        throw std::runtime_error("The manifest of version " + t + " at " + published.Location() + " is damaged.");
    }
    build.manifest = std::move(*manifest);

    // 3. The first index that exists decides the kind; none means no copies.
    for (const CopyKind kind : {CopyKind::zipped, CopyKind::packed}) {
        const std::string indexName(TraitsOf(kind).index_file);
        const PublishedText index = published.ReadText(t + "/" + indexName, stop);
        if (stop.stop_requested()) throw Stopped{};
        if (index.text) {
            std::optional<std::vector<ManifestEntry>> entries = ParseCopyIndex(kind, *index.text);
            if (!entries || !HasPossibleSizes(*entries)) {
                throw std::runtime_error("The " + indexName + " of version " + t + " at " + published.Location() +
                                         " is damaged.");
            }
            build.copies = PackedCopies{kind, std::move(*entries)};
            break;
        }
        if (!index.missing) throw std::runtime_error("Cannot update to " + t + ": " + index.error);
    }
    return build;
}

// The bytes of the regular files in `folder` and beneath it, links not followed; 0 when it does
// not exist.
uint64_t FolderBytes(const fs::path& folder) {
    uint64_t total = 0;
    // What cannot be listed (or is gone) counts as nothing, as does a file whose size cannot be
    // read: the sum only sizes a check of the free space.
    std::error_code ignored;
    for (const FolderEntry& entry : ListTree(folder, ignored)) {
        if (entry.kind != EntryKind::file) continue;
        const uintmax_t size = fs::file_size(entry.path, ignored);
        if (ignored) continue;
        if (__builtin_add_overflow(total, static_cast<uint64_t>(size), &total)) total = UINT64_MAX;
    }
    return total;
}

void CreateFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw FileSystemError("create_directories", folder, error);
}

void Operate(const PatcherSetup& setup, std::stop_token stop, const BuildVersion& v, IEventSink& sink, bool repair) {
    EventLoop& loop = *setup.loop;
    IPublishedFiles& published = *setup.published;
    const fs::path& game = setup.game;
    const std::string t = ToString(v);

    // 1. The start, for "seconds=". One operation on a game folder at a time, whichever process
    //    runs it: the lock is held until the operation has ended.
    const auto start = std::chrono::steady_clock::now();
    const GameFolderLock lock(game);

    // 2 and 3. What to install.
    const PublishedBuild build = ReadPublishedBuild(published, t, stop);

    // 4. The working folders; a folder of that name that the launcher did not make is never
    //    touched.
    const fs::path staging = SiblingFolder(game, kStagingSuffix);
    const fs::path old = SiblingFolder(game, kOldSuffix);
    const fs::path download = SiblingFolder(game, kDownloadSuffix);
    CheckLauncherFolder(staging);
    CheckLauncherFolder(old);
    CheckLauncherFolder(download);

    // 5. A whole build in the game folder, and no leftover staging folder.
    if (!RecoverInterruptedUpdate(game, staging, old, setup.rename, setup.renamePolicy, stop, setup.onStep)) {
        throw Stopped{};
    }

    // 6. What the game folder holds: trusted by size for an update, hashed for a repair.
    std::optional<std::vector<ManifestEntry>> installed;
    if (repair) {
        installed = VerifyInstalledFiles(game, build.manifest, stop, loop, sink);
    } else {
        installed = ReadInstalledManifest(game);
    }
    if (!installed || stop.stop_requested()) throw Stopped{};

    // 7. The plan.
    const UpdatePlan plan = PlanUpdate(*installed, build.manifest);

    // 7.1 Room for what the operation writes: on a file system that is short of it nothing
    //     starts, so nothing is lost and Retry works once the player has made room.
    if (setup.space) {
        if (const std::optional<VolumeSpace> space = setup.space(game)) {
            const uint64_t needed = BytesNeeded(plan, build.copies, FolderBytes(download));
            const char* operation = repair ? "repair" : ReadInstalledVersion(game) ? "update" : "installation";
            if (std::string shortfall = DiskSpaceShortfall(operation, needed, *space); !shortfall.empty()) {
                throw std::runtime_error(std::move(shortfall));
            }
        }
    }

    // 8. The staging folder, marked as the launcher's from the start.
    Step(setup, "create staging folder");
    CreateFolder(staging / kLauncherFolder);

    // 9. Unchanged files cost a hard link each, not a copy.
    //    Manifest order keeps a folder's files together, so each folder is made once rather than
    //    looked up again for every file; a link that fails gets LinkOrCopy's copy.
    uint64_t linkedBytes = 0;
    fs::path madeFolder;
    for (const ManifestEntry* entry : plan.toLink) {
        if (stop.stop_requested()) throw Stopped{};
        Step(setup, "link unchanged file");
        const fs::path relative = PathFromUtf8(entry->path);
        const fs::path target = staging / relative;
        if (target.parent_path() != madeFolder) {
            CreateFolder(target.parent_path());
            madeFolder = target.parent_path();
        }
        std::error_code error;
        fs::create_hard_link(game / relative, target, error);
        if (error) LinkOrCopy(game / relative, target);
        linkedBytes += entry->size;
    }

    // 10. The player's own files travel with the build.
    uint64_t keptFiles = 0;
    std::error_code gameError;
    std::vector<std::string> leftOutLinks;
    if (fs::exists(game, gameError)) {
        keptFiles = CarryOverPlayerFiles(game, staging, build.manifest, setup.onStep, &leftOutLinks);
    }
    for (const std::string& link : leftOutLinks) {
        Note(setup, "The link " + PathForMessage(game / PathFromUtf8(link)) +
                        " was left out of the updated game: the new build has a folder of that name.");
    }
    if (stop.stop_requested()) throw Stopped{};

    // 11. The download folder keeps only parts this update can use.
    Step(setup, "create download folder");
    CreateFolder(download / kLauncherFolder);
    TidyDownloadFolder(download, plan, build.copies, setup.onStep);

    // 11.1 Changed files whose older version is installed: what their block indexes let the
    //      update take from the installed files instead of fetching.
    //      Download threads note a fallback too: one note at a time. Reading the installed files
    //      is a pass of its own on the bar ("comparing"), told only when there is one.
    std::mutex noteLock;
    ProgressReporter comparing(loop, sink, 0, ProgressReporter::Kind::comparing);
    const DeltaPlans deltas = PlanDeltas(
        published, t, plan.toFetch, build.copies, game, download, setup.rangePolicy.rangeSize, stop,
        [&setup, &noteLock](std::string_view note) {
            const std::lock_guard held(noteLock);
            Note(setup, std::string(note));
        },
        setup.onStep, setup.matchBatchBlocks, &comparing);
    if (stop.stop_requested()) throw Stopped{};

    // 12. The download phase announces itself.
    uint64_t packedFiles = 0;
    const uint64_t total = DownloadTotal(plan, build.copies, packedFiles, &deltas);
    ProgressReporter reporter(loop, sink, total, false);
    reporter.Add(0);

    // 13. The files the game folder lacks.
    uint64_t connections = 0;
    uint64_t ranges = 0;
    if (!DownloadIntoStaging(published, t, plan.toFetch, build.copies, download, staging, setup.mostConnections,
                             setup.rangePolicy, stop, reporter, connections, ranges, &deltas)) {
        throw Stopped{};
    }

    // 14. The phase's last event.
    reporter.ReportNow();

    // 15. The statistics.
    PatchStatistics statistics;
    statistics.target = t;
    statistics.copiedFiles = plan.toFetch.size();
    statistics.copiedBytes = plan.fetchBytes;
    statistics.linkedFiles = plan.toLink.size();
    statistics.linkedBytes = linkedBytes;
    statistics.keptFiles = keptFiles;
    statistics.downloadConnections = connections;
    statistics.downloadRanges = ranges;
    statistics.packedFiles = packedFiles;
    statistics.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (repair) {
        statistics.verifiedFiles = build.manifest.size();
        for (const ManifestEntry* entry : plan.toFetch) statistics.repairedFiles.push_back(entry->path);
    }

    // 16. The record; its version marks the staging folder complete. A stop before this point
    //     leaves a staging folder that the next operation removes.
    if (stop.stop_requested()) throw Stopped{};
    Step(setup, "write build record");
    WriteBuildRecord(staging, build.manifest, FormatStatistics(statistics), v);

    // 17. The swap.
    if (!InstallStagedBuild(game, staging, old, download, setup.rename, setup.renamePolicy, setup.flush, stop,
                            setup.onStep) ||
        stop.stop_requested()) {
        throw Stopped{};
    }
    loop.Post(sink, Events::PatchSucceeded{v});
}

}  // namespace

fs::path NormalGameFolder(const fs::path& game) {
    std::error_code error;
    fs::path normal = fs::absolute(game).lexically_normal();
    fs::path resolved = ResolveLinks(normal, error);
    if (!error) normal = std::move(resolved);
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

void RunPatchOperation(const PatcherSetup& setup, std::stop_token stop, const BuildVersion& target,
                       IEventSink& sink, bool repair) {
    // 18. Whatever ended the operation early becomes its failure text, unless it was a stop.
    std::string failure;
    try {
        Operate(setup, stop, target, sink, repair);
        return;
    } catch (const Stopped&) {
        return;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "The update failed for an unknown reason.";
    }
    if (stop.stop_requested()) return;
    setup.loop->Post(sink, Events::PatchFailed{failure});
}

LocalManifestPatcher::LocalManifestPatcher(EventLoop& loop, std::shared_ptr<IPublishedFiles> published,
                                           const fs::path& game, RenameFunction rename, RenamePolicy renamePolicy,
                                           uint64_t mostConnections, RangePolicy rangePolicy, FlushFunction flush,
                                           NoteFunction note, StepHook onStep)
    : setup_{&loop,           std::move(published), NormalGameFolder(game), std::move(rename), renamePolicy,
             mostConnections, rangePolicy,          std::move(flush),       std::move(onStep), std::move(note),
             SpaceOnVolume} {}

LocalManifestPatcher::~LocalManifestPatcher() {
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

void LocalManifestPatcher::Update(const BuildVersion& target, IEventSink& sink) { Start(target, sink, false); }

void LocalManifestPatcher::Repair(const BuildVersion& target, IEventSink& sink) { Start(target, sink, true); }

void LocalManifestPatcher::Start(const BuildVersion& target, IEventSink& sink, bool repair) {
    // The previous operation (if any) is handed to the new worker, which waits for it there: it
    // holds the game folder's lock until it ends, and joining it here could hold the window for
    // the whole rest of an update. A stop of the new worker (the destructor's) reaches it too.
    std::jthread previous = std::move(worker_);
    try {
        worker_ = std::jthread([this, target, &sink, repair,
                                previous = std::move(previous)](std::stop_token stop) mutable {
            if (previous.joinable()) {
                const std::stop_callback forward(stop, [&previous] { previous.request_stop(); });
                previous.join();
            }
            if (stop.stop_requested()) return;
            RunPatchOperation(setup_, stop, target, sink, repair);
        });
    } catch (const std::system_error& error) {
        sink.OnEvent(Events::PatchFailed{std::string("Cannot start the update: ") + error.what()});
    }
}

}  // namespace Tav::Launcher

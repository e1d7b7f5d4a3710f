// LocalManifestPatcher: the launcher's IContentPatcher. It brings the game folder to a published
// build: reads the build's manifest and compressed-copy index, puts an interrupted earlier update
// right, hard-links every unchanged installed file into the staging folder, downloads the rest,
// writes the build record and swaps the new build in with two folder renames. The game folder is
// never changed in place: until the swap it holds the old build, untouched. Repair is the same
// operation preceded by hashing every installed file.
//
// Threads: Update, Repair and the destructor are called on the UI thread. Each operation runs on
// the patcher's single worker thread (downloads add their own threads for a while). Events reach
// the sink only through the loop's Post, except "Cannot start the update: ", which is delivered
// directly when no worker could be started. Every operation that is not stopped ends with exactly
// one PatchSucceeded or PatchFailed; a stopped one ends without a final event. The loop, the sink
// and the published files must outlive the patcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "core/component_interfaces.h"
#include "core/event_loop.h"
#include "patching/delta_download.h"
#include "patching/disk_space.h"
#include "patching/install_build.h"
#include "patching/staging_download.h"
#include "published/published_files.h"

namespace Tav::Launcher {

// Receives a sentence about something the player may want to know that does not fail the
// operation (a player's link left out of the new build, a changed file fetched whole because its
// delta could not be used), on the worker thread or one of its download threads, one call at a
// time. The composition passes the log.
using NoteFunction = std::function<void(std::string_view note)>;

// Everything one operation needs; fixed at construction.
struct PatcherSetup {
    EventLoop* loop = nullptr;
    std::shared_ptr<IPublishedFiles> published;
    // Absolute, without symbolic links or a trailing separator (see NormalGameFolder).
    std::filesystem::path game;
    RenameFunction rename = PlainRename;
    RenamePolicy renamePolicy;
    uint64_t mostConnections = 8;
    RangePolicy rangePolicy;
    FlushFunction flush = FlushFileSystem;
    // Test seam (see StepHook); empty in the launcher.
    StepHook onStep;
    NoteFunction onNote;
    // The free space beside the game folder, weighed before anything is written; empty: no check.
    SpaceFunction space = SpaceOnVolume;
    // The most blocks a delta's matching looks for in one pass over an installed file (tests make
    // it small to see several passes).
    uint64_t matchBatchBlocks = kMatchBatchBlocks;
};

// The game folder as the patcher keeps it: made absolute, symbolic links resolved
// (weakly_canonical: a game moved to another disk and left behind a link is updated where it
// really is, with its working folders beside it there), and a path that ends in a separator
// replaced by its parent. When the links cannot be resolved, the lexically normal path.
[[nodiscard]] std::filesystem::path NormalGameFolder(const std::filesystem::path& game);

// Runs one operation on the calling thread: brings the game folder to `target`, with the full
// verification first when `repair` is set. The whole operation holds the game folder's lock
// (GameFolderLock): when another launcher or tool holds it, it fails at once with
// "Another launcher is updating <game>; close it and try again." and touches nothing. Sends progress and the outcome to `sink` through the
// loop's Post; sends nothing more once `stop` is requested.
void RunPatchOperation(const PatcherSetup& setup, std::stop_token stop, const BuildVersion& target,
                       IEventSink& sink, bool repair);

class LocalManifestPatcher final : public IContentPatcher {
public:
    // Reads and starts nothing. `game` is normalised by NormalGameFolder. The composition passes
    // RenameUnlessInUse, {30000, 250}, 8, {134217728} and the log as `note`; `onStep` is a test
    // seam.
    LocalManifestPatcher(EventLoop& loop, std::shared_ptr<IPublishedFiles> published,
                         const std::filesystem::path& game, RenameFunction rename, RenamePolicy renamePolicy,
                         uint64_t mostConnections, RangePolicy rangePolicy, FlushFunction flush = FlushFileSystem,
                         NoteFunction note = {}, StepHook onStep = {});
    // Requests a stop on the running operation (and on one it still waits for) and waits for
    // them to end.
    ~LocalManifestPatcher() override;
    LocalManifestPatcher(const LocalManifestPatcher&) = delete;
    LocalManifestPatcher& operator=(const LocalManifestPatcher&) = delete;

    // Starts the operation and returns at once. When one is still running it is not stopped: the
    // new operation's worker waits for it to end before it begins, so the UI thread never waits
    // (the earlier operation's events still arrive, before the new one's).
    void Update(const BuildVersion& target, IEventSink& sink) override;
    void Repair(const BuildVersion& target, IEventSink& sink) override;

    [[nodiscard]] const std::filesystem::path& GameFolder() const { return setup_.game; }

private:
    void Start(const BuildVersion& target, IEventSink& sink, bool repair);

    const PatcherSetup setup_;
    std::jthread worker_;
};

}  // namespace Tav::Launcher

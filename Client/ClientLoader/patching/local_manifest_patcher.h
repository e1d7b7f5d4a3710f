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
#include <memory>
#include <stop_token>
#include <thread>

#include "core/component_interfaces.h"
#include "core/event_loop.h"
#include "patching/install_build.h"
#include "patching/staging_download.h"
#include "published/published_files.h"

namespace Tav::Launcher {

// Everything one operation needs; fixed at construction.
struct PatcherSetup {
    EventLoop* loop = nullptr;
    std::shared_ptr<IPublishedFiles> published;
    // Absolute, lexically normal, without a trailing separator (see NormalGameFolder).
    std::filesystem::path game;
    RenameFunction rename = PlainRename;
    RenamePolicy renamePolicy;
    uint64_t mostConnections = 8;
    RangePolicy rangePolicy;
    FlushFunction flush = FlushFileSystem;
    // Test seam (see StepHook); empty in the launcher.
    StepHook onStep;
};

// The game folder as the patcher keeps it: made absolute, lexically normal, and a path that ends
// in a separator replaced by its parent.
[[nodiscard]] std::filesystem::path NormalGameFolder(const std::filesystem::path& game);

// Runs one operation on the calling thread: brings the game folder to `target`, with the full
// verification first when `repair` is set. Sends progress and the outcome to `sink` through the
// loop's Post; sends nothing more once `stop` is requested.
void RunPatchOperation(const PatcherSetup& setup, std::stop_token stop, const BuildVersion& target,
                       IEventSink& sink, bool repair);

class LocalManifestPatcher final : public IContentPatcher {
public:
    // Reads and starts nothing. `game` is normalised by NormalGameFolder. The composition passes
    // PlainRename, {30000, 250}, 8 and {134217728}.
    LocalManifestPatcher(EventLoop& loop, std::shared_ptr<IPublishedFiles> published,
                         const std::filesystem::path& game, RenameFunction rename, RenamePolicy renamePolicy,
                         uint64_t mostConnections, RangePolicy rangePolicy, FlushFunction flush = FlushFileSystem);
    // Requests a stop on a running operation and waits for it to end.
    ~LocalManifestPatcher() override;
    LocalManifestPatcher(const LocalManifestPatcher&) = delete;
    LocalManifestPatcher& operator=(const LocalManifestPatcher&) = delete;

    // Starts the operation and returns at once; when one is still running, first waits for it to
    // end (it is not stopped).
    void Update(const BuildVersion& target, IEventSink& sink) override;
    void Repair(const BuildVersion& target, IEventSink& sink) override;

    [[nodiscard]] const std::filesystem::path& GameFolder() const { return setup_.game; }

private:
    void Start(const BuildVersion& target, IEventSink& sink, bool repair);

    const PatcherSetup setup_;
    std::jthread worker_;
};

}  // namespace Tav::Launcher

// Planning an update: what the game folder already holds, which files of the published build can
// be taken over by a hard link and which must be fetched, the player's own files that travel with
// every update, and the download folder's tidying.
//
// Threads: the patcher's worker thread; nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/manifest.h"
#include "formats/packed_copies.h"
#include "patching/delta_download.h"
#include "patching/install_build.h"

namespace Tav::Launcher {

struct UpdatePlan {
    // Pointers into the published manifest, in its order. They stay valid as long as it does.
    std::vector<const ManifestEntry*> toFetch;
    std::vector<const ManifestEntry*> toLink;
    // Sum of the sizes of the toFetch entries.
    uint64_t fetchBytes = 0;
};

// The entries of game/.launcher/manifest.txt whose files exist with the recorded size, in order.
// A missing or damaged record gives an empty list. Contents are not read: an update trusts an
// installed file by its size (Repair exists for the other cases).
[[nodiscard]] std::vector<ManifestEntry> ReadInstalledManifest(const std::filesystem::path& game);

// Each published entry goes to toLink when the installed state lists its path with the same size
// and digest, to toFetch otherwise. `installed` must be in ascending path order.
[[nodiscard]] UpdatePlan PlanUpdate(const std::vector<ManifestEntry>& installed,
                                    const std::vector<ManifestEntry>& published);

// Links (or copies) into `staging` every regular file of the game folder that is outside
// ".launcher/" and listed neither in the game's recorded manifest nor in `published`: the files the
// player or the game made. The player's symbolic links are made again in `staging` as links to the
// same targets, except a link where `published` has a folder (a path beneath it): that one is left
// out, and its path added to `leftOutLinks`, so nothing of the build is ever written through it.
// Returns how many it carried. Raises the walk's FileSystemErrors, LinkOrCopy's, and
// "create_symlink".
[[nodiscard]] uint64_t CarryOverPlayerFiles(const std::filesystem::path& game,
                                            const std::filesystem::path& staging,
                                            const std::vector<ManifestEntry>& published,
                                            const StepHook& onStep = {},
                                            std::vector<std::string>* leftOutLinks = nullptr);

// Deletes every regular file of the download folder (not recursing) that no toFetch entry can use
// (its part, the part's range or delta record, its compressed copy's part), and every part that has more
// than one hard link (an earlier run placed it into a build folder that still holds it, so writing
// to it would change that build). Folders are left alone. Raises FileSystemErrors.
void TidyDownloadFolder(const std::filesystem::path& download, const UpdatePlan& plan,
                        const PackedCopies& copies, const StepHook& onStep = {});

// The download phase's total: for each group of toFetch entries with one digest (in order of first
// occurrence), the group's weight (its first compressed copy's size, else the first entry's
// size; the content's size when `deltas` plans a delta of it, whose copied pieces count as they
// are copied) times its number of entries. `packedFiles`
// receives the number of toFetch entries whose group has a compressed copy.
[[nodiscard]] uint64_t DownloadTotal(const UpdatePlan& plan, const PackedCopies& copies,
                                     uint64_t& packedFiles, const DeltaPlans* deltas = nullptr);

}  // namespace Tav::Launcher

// The disk-space check that runs before an update, an installation or a repair writes anything:
// an update that would fill the disk half-way fails late, after hours of downloading, and leaves
// the player's disk full. What the operation will write is weighed against what the game folder's
// file system has free, and when it is short the player is told how much to free, and where.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "formats/packed_copies.h"
#include "patching/update_plan.h"

namespace Tav::Launcher {

// The space a file system has for the user, and the folder where it is mounted (for the player:
// "/home", or "C:\" on Windows).
struct VolumeSpace {
    uint64_t available = 0;
    std::filesystem::path mountPoint;
};

// The space on the file system that holds `folder`, or (when it does not exist yet) its nearest
// existing parent; nothing when it cannot be told. Thread-safe.
[[nodiscard]] std::optional<VolumeSpace> SpaceOnVolume(const std::filesystem::path& folder);

// The patcher's seam for the free space; the composition passes SpaceOnVolume.
using SpaceFunction = std::function<std::optional<VolumeSpace>(const std::filesystem::path& folder)>;

// The bytes an operation writes beside the game folder: each file to fetch, and for a file with
// a compressed copy that copy as well, less `alreadyDownloaded` (the parts an interrupted update
// left, which are used again or removed). Linked and kept files cost nothing. Saturates instead
// of wrapping.
[[nodiscard]] uint64_t BytesNeeded(const UpdatePlan& plan, const PackedCopies& copies, uint64_t alreadyDownloaded);

// A size for the player: "3.2 GB" from 10^9 bytes up, else whole megabytes ("812 MB"), rounded
// up when `roundUp` (what is needed) and down otherwise (what is free), so that a shortfall never
// reads as two equal figures.
[[nodiscard]] std::string FormatSize(uint64_t bytes, bool roundUp);

// Empty when `needed` fits in `space`; otherwise the sentence for the player: "The update needs
// 3.2 GB on /home, but only 1.1 GB are free. Free some space and press Retry." `operation` is
// "update", "installation" or "repair".
[[nodiscard]] std::string DiskSpaceShortfall(std::string_view operation, uint64_t needed, const VolumeSpace& space);

}  // namespace Tav::Launcher

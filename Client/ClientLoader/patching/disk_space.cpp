/*
 * Sums the bytes an operation will write, turns sizes into decimal text for the player, and builds
 * the shortfall sentence. DiskSpaceShortfall formats the need rounded up and the free space
 * rounded down.
 */
#include "patching/disk_space.h"

#include "core/text.h"

namespace Tav::Launcher {

uint64_t BytesNeeded(const UpdatePlan& plan, const PackedCopies& copies, uint64_t alreadyDownloaded) {
    uint64_t needed = 0;
    const auto add = [&needed](uint64_t bytes) {
        // Saturates: a sum that would wrap becomes UINT64_MAX, and any later add overflows again
        // and leaves it there.
        if (__builtin_add_overflow(needed, bytes, &needed)) needed = UINT64_MAX;
    };
    for (const ManifestEntry* entry : plan.toFetch) {
        add(entry->size);
        if (const ManifestEntry* copy = FindEntry(copies.entries, entry->path)) add(copy->size);
    }
    // More already downloaded than needed gives 0 rather than a wrapped value.
    return needed > alreadyDownloaded ? needed - alreadyDownloaded : 0;
}

std::string FormatSize(uint64_t bytes, bool roundUp) {
    // Decimal units, as disks and file managers count them.
    constexpr uint64_t kGigabyte = 1000000000;
    constexpr uint64_t kMegabyte = 1000000;
    const auto scaled = [roundUp](uint64_t value, uint64_t unit) {
        return value / unit + (roundUp && value % unit != 0 ? 1 : 0);
    };
    if (bytes >= kGigabyte) {
        // Counts in tenths of a gigabyte. For 3150000000 bytes that is 31 remainder 50000000, so
        // 32 rounded up (3.2 GB) and 31 rounded down (3.1 GB).
        const uint64_t tenths = scaled(bytes, kGigabyte / 10);
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
    }
    return std::to_string(scaled(bytes, kMegabyte)) + " MB";
}

std::string DiskSpaceShortfall(std::string_view operation, uint64_t needed, const VolumeSpace& space) {
    // A need exactly equal to the free space counts as fitting.
    if (needed <= space.available) return {};
    return "The " + std::string(operation) + " needs " + FormatSize(needed, true) + " on " +
           PathForMessage(space.mountPoint) + ", but only " + FormatSize(space.available, false) +
           " are free. Free some space and press Retry.";
}

}  // namespace Tav::Launcher

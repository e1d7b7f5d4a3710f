/*
 * Works out how an installed game becomes a published build: which published entries can be taken
 * from the installed files and which must be fetched, which player files go into the staging
 * folder, which download-folder leftovers are removed, and what total the fetch phase reports.
 * ReadInstalledManifest trims the recorded manifest to files still present at their recorded size,
 * and PlanUpdate matches that against the published manifest. The plan holds pointers into the
 * `published` vector, so that vector must outlive the plan. TidyDownloadFolder and DownloadTotal
 * both read the plan together with the copy index.
 */
#include "patching/update_plan.h"

#include <cstdint>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include "core/file_links.h"
#include "core/file_system_error.h"
#include "core/text.h"
#include "http/ranged_download.h"
#include "patching/hard_link_count.h"
#include "patching/player_files.h"
#include "patching/staging_download.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

std::vector<ManifestEntry> ReadInstalledManifest(const fs::path& game) {
    std::vector<ManifestEntry> installed;
    for (ManifestEntry& entry : ReadRecordedManifest(game)) {
        std::error_code error;
        const uint64_t size = fs::file_size(game / PathFromUtf8(entry.path), error);
        // Only the size is checked, not the digest; a file that is missing, unreadable or of
        // another size is left out, so PlanUpdate fetches it.
        if (!error && size == entry.size) installed.push_back(std::move(entry));
    }
    return installed;
}

UpdatePlan PlanUpdate(const std::vector<ManifestEntry>& installed, const std::vector<ManifestEntry>& published) {
    UpdatePlan plan;
    for (const ManifestEntry& entry : published) {
        const ManifestEntry* present = FindEntry(installed, entry.path);
        // Path, size and digest must all match; fetchBytes adds each path's size, so two paths
        // sharing one content count it twice.
        if (present != nullptr && present->size == entry.size && present->sha256 == entry.sha256) {
            plan.toLink.push_back(&entry);
        } else {
            plan.toFetch.push_back(&entry);
            plan.fetchBytes += entry.size;
        }
    }
    return plan;
}

uint64_t CarryOverPlayerFiles(const fs::path& game, const fs::path& staging,
                              const std::vector<ManifestEntry>& published, const StepHook& onStep,
                              std::vector<std::string>* leftOutLinks) {
    // A file of the previous build that is no longer published is dropped with the old folder;
    // one that no manifest lists belongs to the player.
    const std::vector<ManifestEntry> recorded = ReadRecordedManifest(game);
    uint64_t kept = 0;
    for (const PlayerFile& file : ListRegularFiles(game)) {
        // Files any manifest lists, and the launcher's own paths, are never carried over.
        if (IsLauncherPath(file.utf8) || FindEntry(recorded, file.utf8) != nullptr ||
            FindEntry(published, file.utf8) != nullptr) {
            continue;
        }
        // A link with published paths beneath it is not carried over; its path is reported to the
        // caller when a list is given.
        if (file.link && ListsPathBeneath(published, file.utf8)) {
            if (leftOutLinks != nullptr) leftOutLinks->push_back(file.utf8);
            continue;
        }
        if (onStep) onStep("carry over player file");
        // A link is recreated as a link; a regular file is hard-linked or copied.
        if (file.link) {
            CopyLink(game / file.relative, staging / file.relative);
        } else {
            LinkOrCopy(game / file.relative, staging / file.relative);
        }
        ++kept;
    }
    return kept;
}

void TidyDownloadFolder(const fs::path& download, const UpdatePlan& plan, const PackedCopies& copies,
                        const StepHook& onStep) {
    // For each content to fetch, the names kept are its part, its range record, its delta record
    // and, when it has a compressed copy, that copy's part.
    std::set<std::string> keep;
    for (const ManifestEntry* entry : plan.toFetch) {
        const fs::path part = download / (entry->sha256 + ".part");
        keep.insert(PathForMessage(part.filename()));
        keep.insert(PathForMessage(RecordPath(part).filename()));
        keep.insert(PathForMessage(DeltaRecordPath(part).filename()));
        if (const ManifestEntry* copy = FindEntry(copies.entries, entry->path)) {
            keep.insert(copy->sha256 + std::string(TraitsOf(copies.kind).part_suffix));
        }
    }
    std::error_code error;
    const std::vector<FolderEntry> entries = ListFolder(download, error);
    if (error) throw FileSystemError("directory_iterator::directory_iterator", download, error);
    for (const FolderEntry& entry : entries) {
        if (entry.kind == EntryKind::link) {
            // What a link points to decides, as for any file here: a linked file is tidied too.
            const fs::file_status status = fs::status(entry.path, error);
            if (error) throw FileSystemError("directory_entry::status", entry.path, error);
            if (!fs::is_regular_file(status)) continue;
        } else if (entry.kind != EntryKind::file) {
            continue;
        }
        // Names compared as UTF-8: any other file may lie here, and a name the narrow code page cannot
        // hold must not end the update.
        bool remove = keep.count(PathForMessage(entry.path.filename())) == 0;
        if (!remove) {
            const uintmax_t links = HardLinkCount(entry.path, error);
            if (error) throw FileSystemError("hard_link_count", entry.path, error);
            // A kept file with more than one hard link is removed as well; the other links still
            // hold its data.
            remove = links > 1;
        }
        if (!remove) continue;
        if (onStep) onStep("tidy download folder");
        fs::remove(entry.path, error);
        if (error) throw FileSystemError("remove", entry.path, error);
    }
}

uint64_t DownloadTotal(const UpdatePlan& plan, const PackedCopies& copies, uint64_t& packedFiles,
                       const DeltaPlans* deltas) {
    // One group per digest: identical contents are fetched once, but every path adds the group's
    // weight.
    struct Group {
        uint64_t weight = 0;
        uint64_t count = 0;
        bool hasCopy = false;
        uint64_t size = 0;  // the content's
    };
    std::vector<Group> groups;
    std::unordered_map<std::string_view, std::size_t> byDigest;
    for (const ManifestEntry* entry : plan.toFetch) {
        const auto [it, added] = byDigest.emplace(entry->sha256, groups.size());
        if (added) groups.push_back(Group{entry->size, 0, false, entry->size});
        Group& group = groups[it->second];
        ++group.count;
        if (!group.hasCopy) {
            if (const ManifestEntry* copy = FindEntry(copies.entries, entry->path)) {
                group.hasCopy = true;
                // The weight becomes the copy's size once any path of the group has a copy. For
                // example, two paths sharing a 3000-byte content with a 1200-byte copy give 2 ×
                // 1200 = 2400 and add 2 to packedFiles.
                group.weight = copy->size;
            }
        }
    }
    if (deltas != nullptr) {
        for (const auto& [digest, index] : byDigest) {
            if (deltas->Find(digest) != nullptr) {
                // Its pieces, fetched and copied: the bar moves while it copies too.
                groups[index].weight = groups[index].size;
                groups[index].hasCopy = false;
            }
        }
    }
    uint64_t total = 0;
    packedFiles = 0;
    for (const Group& group : groups) {
        // A copy index may give one content's copy a size that, counted once per path, wraps:
        // the progress total then stays at its largest value instead of starting again near 0.
        uint64_t groupBytes = 0;
        if (__builtin_mul_overflow(group.weight, group.count, &groupBytes) ||
            __builtin_add_overflow(total, groupBytes, &total)) {
            // On overflow the total stays at UINT64_MAX rather than wrapping.
            total = UINT64_MAX;
        }
        if (group.hasCopy) packedFiles += group.count;
    }
    return total;
}

}  // namespace Tav::Launcher

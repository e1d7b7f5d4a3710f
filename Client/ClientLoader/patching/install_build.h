// Installing a build: the working folders beside the game folder, the build record every build
// folder carries, the two-rename swap that puts a staged build in place, and the recovery that
// puts a whole build back when an earlier update was interrupted between the two renames.
//
// The game folder always holds either the whole previous build or the whole new one. The folders
// beside it, named after it:
//   <game>.launcher-staging   the new build being assembled
//   <game>.launcher-old       the previous build, moved aside during the swap
//   <game>.launcher-download  part files and range records of downloads
// Every folder the launcher manages has a ".launcher" subfolder; a build folder keeps its record
// there ("manifest.txt", "last_patch.txt", "version.txt"; "version.txt" is written last, so a
// staging folder with a version is a complete build).
//
// Threads: everything here runs on the patcher's worker thread and keeps no state between calls.
// The injected functions are called on that thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/build_version.h"
#include "core/rename_and_flush.h"
#include "formats/manifest.h"

namespace Tav::Launcher {

inline constexpr std::string_view kStagingSuffix = ".launcher-staging";
inline constexpr std::string_view kOldSuffix = ".launcher-old";
inline constexpr std::string_view kDownloadSuffix = ".launcher-download";
// Renames a folder (or a file); empty on success. The composition passes PlainRename.
using RenameFunction =
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Writes everything cached for the file system that holds `folder` to the disk; empty on success.
// The composition passes FlushFileSystem.
using FlushFunction = std::function<std::error_code(const std::filesystem::path& folder)>;

// Test seam: called before each change that an update makes to the game folder and the folders
// beside it, with a short name of the change. It may throw (the change is then not made, as if
// the process had died there) or request a stop. The composition passes none.
using StepHook = std::function<void(std::string_view step)>;

// How long a rename refused with access denied (a file held open by a running game) is tried.
struct RenamePolicy {
    int64_t timeoutMs = 30000;
    int64_t pauseMs = 250;
    // Who keeps the game folder in use, as one sentence for the player, asked when the game
    // folder still cannot be moved aside at the end; empty (or no describer) when nobody is known,
    // and the refusal is reported as such. The composition passes DescribeFolderUsers.
    std::function<std::string(const std::filesystem::path& folder)> describeUsers;
};

// The numbers written to "last_patch.txt".
struct PatchStatistics {
    std::string target;
    uint64_t copiedFiles = 0;
    uint64_t copiedBytes = 0;
    uint64_t linkedFiles = 0;
    uint64_t linkedBytes = 0;
    uint64_t keptFiles = 0;
    uint64_t downloadConnections = 0;
    uint64_t downloadRanges = 0;
    uint64_t packedFiles = 0;
    double seconds = 0;
    // Repair only: both present, or neither.
    std::optional<uint64_t> verifiedFiles;
    std::vector<std::string> repairedFiles;
};

// The game folder's parent joined with its last component followed by `suffix`.
[[nodiscard]] std::filesystem::path SiblingFolder(const std::filesystem::path& game,
                                                  std::string_view suffix);

// Passes when `folder` does not exist, has a ".launcher" subfolder, or is an empty folder (what a
// crash between creating a folder and its marker leaves; it holds nothing to protect). Raises std::runtime_error
// "The folder <folder> beside the game is not the launcher's, ..." otherwise, and the
// FileSystemError for "status" when the subfolder's status cannot be read.
void CheckLauncherFolder(const std::filesystem::path& folder);

// The version in folder/.launcher/version.txt (trailing CR and LF ignored); nothing when the file
// cannot be opened or does not hold exactly a version.
[[nodiscard]] std::optional<BuildVersion> ReadInstalledVersion(const std::filesystem::path& folder);

// The manifest recorded in folder/.launcher/manifest.txt; a missing or damaged one gives an empty
// list.
[[nodiscard]] std::vector<ManifestEntry> ReadRecordedManifest(const std::filesystem::path& folder);

// Calls `rename` until it succeeds or fails with something other than permission denied; a
// refusal is tried again every `pause` until `timeout` has passed, a stop is requested, or `to`
// has come to exist. Returns the last try's error (empty on success).
[[nodiscard]] std::error_code RenameWithRetry(const RenameFunction& rename, RenamePolicy policy,
                                              const std::filesystem::path& from,
                                              const std::filesystem::path& to, std::stop_token stop);

// Moves every regular file of `game` that is neither under ".launcher/" nor listed in
// target/.launcher/manifest.txt into the same place in `target`, then removes `game` with what is
// left in it. Raises FileSystemError for the walk, "create_directories", "rename", "remove_all".
void SalvageUserFiles(const std::filesystem::path& game, const std::filesystem::path& target,
                      const StepHook& onStep = {});

// Puts a whole build back in the game folder when the old folder exists and the game folder has
// no version (an update died between its two renames): the staging folder when it holds a
// version, otherwise the old folder; the player's files in the game folder move into it first.
// Then removes the staging folder, and the old folder when the game folder exists (moving the
// player's files it alone holds into the game folder). Returns false when a stop ended it;
// raises "Cannot put the game back after an interrupted update" and the FileSystemErrors.
[[nodiscard]] bool RecoverInterruptedUpdate(const std::filesystem::path& game,
                                            const std::filesystem::path& staging,
                                            const std::filesystem::path& old,
                                            const RenameFunction& rename, RenamePolicy policy,
                                            std::stop_token stop, const StepHook& onStep = {});

// Writes folder/.launcher/manifest.txt, last_patch.txt and version.txt ("version.txt" last).
// Raises "cannot write " + path.
void WriteBuildRecord(const std::filesystem::path& folder, const std::vector<ManifestEntry>& manifest,
                      std::string_view statistics, const BuildVersion& version);

// The text of "last_patch.txt".
[[nodiscard]] std::string FormatStatistics(const PatchStatistics& statistics);

// Swaps the complete staging folder in: flushes the file system once (so that no file that a
// later update trusts by its size can hold zeros after a power cut), moves the game folder aside
// to the old folder (when it exists), renames the staging folder onto the game folder, then
// removes the old and download folders (after moving any player file the old folder alone holds
// into the new build). When the second rename fails the previous build is moved back. Returns
// true when installed, false when a stop ended it; raises "Cannot prepare the installed folder for
// the update", "Cannot move the installed build aside ...", "Cannot put the new build in place",
// the flush's FileSystemError (kFlushOperation) and "exists".
[[nodiscard]] bool InstallStagedBuild(const std::filesystem::path& game,
                                      const std::filesystem::path& staging,
                                      const std::filesystem::path& old,
                                      const std::filesystem::path& download,
                                      const RenameFunction& rename, RenamePolicy policy,
                                      const FlushFunction& flush, std::stop_token stop,
                                      const StepHook& onStep = {});

}  // namespace Tav::Launcher

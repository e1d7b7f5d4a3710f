#include "patching/install_build.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/file_links.h"
#include "core/file_system_error.h"
#include "core/text.h"
#include "formats/packed_copies.h"
#include "patching/player_files.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

void Step(const StepHook& onStep, std::string_view step) {
    if (onStep) onStep(step);
}

bool Exists(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) throw FileSystemError("exists", path, error);
    return fs::exists(status);
}

// A record file of a build folder, read whole; nothing when it is missing, unreadable or not a
// regular file.
std::optional<std::string> ReadRecordFile(const fs::path& path) {
    try {
        const std::vector<uint8_t> bytes = ReadWholeFile(path);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// True for a folder that lists nothing; false too when it cannot be listed. (std::filesystem's
// is_empty lists through MinGW's iterator, which fails beyond 260 characters.)
bool IsEmptyFolder(const fs::path& folder) {
    std::error_code error;
    return ListFolder(folder, error).empty() && !error;
}

void RemoveAllOrThrow(const fs::path& path) {
    std::error_code error;
    RemoveTree(path, error);
    if (error) throw FileSystemError("remove_all", path, error);
}

// Removes one of the launcher's folders with its ".launcher" marker last, so that a folder left
// half-removed by a crash still passes CheckLauncherFolder (or is empty) at the next update,
// instead of looking like a folder someone else made.
//
// A link in the folder's place (a symbolic link, or on Windows a junction) is removed itself:
// walking through it would empty whatever it points to.
void RemoveLauncherFolder(const fs::path& folder, const StepHook& onStep) {
    std::error_code error;
    const bool link = IsLink(folder, error);
    if (error) throw FileSystemError("remove_all", folder, error);
    if (link) {
        RemoveLink(folder, error);
        if (error) throw FileSystemError("remove_all", folder, error);
        return;
    }
    const std::vector<FolderEntry> entries = ListFolder(folder, error);
    if (error == std::errc::no_such_file_or_directory) return;
    if (error) throw FileSystemError("remove_all", folder, error);
    // The hook runs before each entry, so a crash can be simulated halfway through the removal.
    for (const FolderEntry& entry : entries) {
        if (entry.path.filename() == kLauncherFolder) continue;
        Step(onStep, "remove folder entry");
        RemoveAllOrThrow(entry.path);
    }
    Step(onStep, "remove folder marker");
    RemoveAllOrThrow(folder);
}

void MoveFile(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    if (error) throw FileSystemError("create_directories", to.parent_path(), error);
    fs::rename(from, to, error);
    if (error) throw FileSystemError("rename", from, to, error);
}

// An update carries the player's files into the staging folder long before the swap; a file the
// player (or a game still running) made in the game folder after that went aside with the old
// folder. Those files, and only those (files of no build that the new game folder lacks), move
// into the game folder before the old folder is deleted, so none is lost with it.
void KeepLatePlayerFiles(const fs::path& old, const fs::path& game, const StepHook& onStep) {
    if (!Exists(old)) return;
    const std::vector<ManifestEntry> previous = ReadRecordedManifest(old);
    const std::vector<ManifestEntry> current = ReadRecordedManifest(game);
    for (const PlayerFile& file : ListRegularFiles(old)) {
        if (IsLauncherPath(file.utf8) || FindEntry(previous, file.utf8) != nullptr ||
            FindEntry(current, file.utf8) != nullptr || Exists(game / file.relative) ||
            (file.link && ListsPathBeneath(current, file.utf8))) {
            continue;
        }
        Step(onStep, "keep late player file");
        MoveFile(old / file.relative, game / file.relative);
    }
}

}  // namespace

std::vector<ManifestEntry> ReadRecordedManifest(const fs::path& folder) {
    const std::optional<std::string> text = ReadRecordFile(folder / kLauncherFolder / "manifest.txt");
    if (!text) return {};
    return ParseManifest(*text).value_or(std::vector<ManifestEntry>{});
}

fs::path SiblingFolder(const fs::path& game, std::string_view suffix) {
    fs::path name = game.filename();
    name += PathFromUtf8(suffix);
    return game.parent_path() / name;
}

void CheckLauncherFolder(const fs::path& folder) {
    std::error_code error;
    const fs::file_status folderStatus = fs::symlink_status(folder, error);
    if (error && error != std::errc::no_such_file_or_directory) throw FileSystemError("status", folder, error);
    if (!fs::exists(folderStatus)) return;
    // A link (on Windows a junction too) is never the launcher's: following it would put the
    // working files, and their removal, wherever it points.
    const bool folderIsLink = IsLink(folder, error);
    if (error) throw FileSystemError("status", folder, error);
    const fs::path own = folder / kLauncherFolder;
    fs::file_status status;
    if (!folderIsLink) {
        status = fs::symlink_status(own, error);
        // A file in the folder's place answers "not a directory" for its subfolder: nothing of the
        // launcher's is there either.
        if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
            throw FileSystemError("status", own, error);
        }
    }
    // An empty folder holds nothing of anyone's: it is what a crash between making one of the
    // launcher's folders and its marker leaves.
    if (folderIsLink || (!fs::is_directory(status) && !(fs::is_directory(folderStatus) && IsEmptyFolder(folder)))) {
        throw std::runtime_error("The folder " + PathForMessage(folder) +
                                 " beside the game is not the launcher's, so it cannot update the game."
                                 " Move or rename that folder.");
    }
}

std::optional<BuildVersion> ReadInstalledVersion(const fs::path& folder) {
    std::optional<std::string> read = ReadRecordFile(folder / kLauncherFolder / "version.txt");
    if (!read) return std::nullopt;
    std::string& text = *read;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return ParseBuildVersion(text);
}

std::error_code RenameWithRetry(const RenameFunction& rename, RenamePolicy policy, const fs::path& from,
                                const fs::path& to, std::stop_token stop) {
    // 1. The start of the retry window.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // 2. Only access denied (a file held open by a running game) is worth another try.
        const std::error_code error = rename(from, to);
        if (!error || error != std::errc::permission_denied) return error;
        // 3. Something else now holds the target name: retrying cannot help.
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(to, ignored))) return error;
        // 4. Out of time, or asked to stop.
        const auto tryEnd = std::chrono::steady_clock::now();
        if (tryEnd - start >= std::chrono::milliseconds(policy.timeoutMs) || stop.stop_requested()) return error;
        // 5. Pause; a stop request cuts the pause short.
        std::mutex mutex;
        std::condition_variable_any pause;
        std::unique_lock lock(mutex);
        (void)pause.wait_until(lock, stop, tryEnd + std::chrono::milliseconds(policy.pauseMs), [] { return false; });
    }
}

void SalvageUserFiles(const fs::path& game, const fs::path& target, const StepHook& onStep) {
    // 1. What the target build holds itself.
    const std::vector<ManifestEntry> manifest = ReadRecordedManifest(target);
    // 2. The player's files: everything else outside ".launcher".
    std::vector<PlayerFile> collected;
    for (PlayerFile& file : ListRegularFiles(game)) {
        // A player's link where the build has a folder cannot go back: the build's folder wins.
        if (IsLauncherPath(file.utf8) || FindEntry(manifest, file.utf8) != nullptr ||
            (file.link && ListsPathBeneath(manifest, file.utf8))) {
            continue;
        }
        collected.push_back(std::move(file));
    }
    // 3. Moved, not copied: the game folder is about to go.
    for (const PlayerFile& file : collected) {
        Step(onStep, "salvage player file");
        MoveFile(game / file.relative, target / file.relative);
    }
    // 4. The rest of the game folder is half a build.
    Step(onStep, "remove broken game folder");
    RemoveAllOrThrow(game);
}

bool RecoverInterruptedUpdate(const fs::path& game, const fs::path& staging, const fs::path& old,
                              const RenameFunction& rename, RenamePolicy policy, std::stop_token stop,
                              const StepHook& onStep) {
    // 1. Interrupted: the previous build went aside and no whole build took its place.
    if (Exists(old) && !ReadInstalledVersion(game)) {
        // 2. A staging folder with a version is the complete new build; otherwise the old one.
        const fs::path& restore = ReadInstalledVersion(staging) ? staging : old;
        // 2.1 The player's files in a half game folder move into the build to restore.
        if (Exists(game)) SalvageUserFiles(game, restore, onStep);
        // 2.2 The build goes back into place.
        Step(onStep, "rename build back");
        if (const std::error_code error = RenameWithRetry(rename, policy, restore, game, stop)) {
            if (stop.stop_requested()) return false;
            throw FileSystemError("Cannot put the game back after an interrupted update", restore, game, error);
        }
    }
    // 3. A staging folder is never resumed: the next steps build it afresh.
    if (Exists(staging)) {
        Step(onStep, "remove staging folder");
        RemoveLauncherFolder(staging, onStep);
    }
    // 4. With a build in place the previous one is not needed; its player-only files stay.
    if (Exists(game) && Exists(old)) {
        KeepLatePlayerFiles(old, game, onStep);
        Step(onStep, "remove old folder");
        RemoveLauncherFolder(old, onStep);
    }
    return true;
}

void WriteBuildRecord(const fs::path& folder, const std::vector<ManifestEntry>& manifest,
                      std::string_view statistics, const BuildVersion& version) {
    const auto bytes = [](std::string_view text) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    const fs::path record = folder / kLauncherFolder;
    WriteWholeFile(record / "manifest.txt", bytes(WriteManifest(manifest)));
    WriteWholeFile(record / "last_patch.txt", bytes(statistics));
    // Last: a version marks the folder as a complete build.
    WriteWholeFile(record / "version.txt", bytes(ToString(version) + "\n"));
}

std::string FormatStatistics(const PatchStatistics& s) {
    std::ostringstream text;
    text << "target=" << s.target << '\n'
         << "copied_files=" << s.copiedFiles << '\n'
         << "copied_bytes=" << s.copiedBytes << '\n'
         << "linked_files=" << s.linkedFiles << '\n'
         << "linked_bytes=" << s.linkedBytes << '\n'
         << "kept_files=" << s.keptFiles << '\n'
         << "download_connections=" << s.downloadConnections << '\n'
         << "download_ranges=" << s.downloadRanges << '\n'
         << "packed_files=" << s.packedFiles << '\n'
         << "seconds=" << s.seconds << '\n';
    if (s.verifiedFiles) {
        text << "verified_files=" << *s.verifiedFiles << '\n';
        for (const std::string& path : s.repairedFiles) text << "repaired_file=" << path << '\n';
    }
    return text.str();
}

bool InstallStagedBuild(const fs::path& game, const fs::path& staging, const fs::path& old,
                        const fs::path& download, const RenameFunction& rename, RenamePolicy policy,
                        const FlushFunction& flush, std::stop_token stop, const StepHook& onStep) {
    // 0. Everything staged reaches the disk before any rename can make it the game: a power cut
    //    after the swap must not leave files of the right size that hold zeros, which the next
    //    update would trust. One flush for the whole build.
    Step(onStep, "flush staged build");
    if (const std::error_code error = flush(staging)) throw FileSystemError(kFlushOperation, staging, error);

    // 1. Move the installed build aside.
    if (Exists(game)) {
        // 1.1 The old folder must pass as the launcher's in later runs.
        const fs::path record = game / kLauncherFolder;
        const bool hadRecord = Exists(record);
        if (!hadRecord) {
            Step(onStep, "create game record folder");
            std::error_code error;
            fs::create_directories(record, error);
            if (error) throw FileSystemError("Cannot prepare the installed folder for the update", record, error);
        }
        // 1.2 The first rename.
        Step(onStep, "rename game aside");
        if (const std::error_code error = RenameWithRetry(rename, policy, game, old, stop)) {
            if (!hadRecord) {
                std::error_code ignored;
                fs::remove(record, ignored);
            }
            if (stop.stop_requested()) return false;
            // A refusal the player can end: name the program that holds the folder.
            if (error == std::errc::permission_denied && policy.describeUsers) {
                if (std::string users = policy.describeUsers(game); !users.empty()) {
                    throw std::runtime_error(std::move(users));
                }
            }
            throw FileSystemError(
                "Cannot move the installed build aside (if the game is running, close it and update again)", game,
                old, error);
        }
    }

    // 2. The second rename.
    Step(onStep, "rename staging into place");
    if (const std::error_code error = RenameWithRetry(rename, policy, staging, game, stop)) {
        if (Exists(old)) {
            Step(onStep, "rename old back");
            (void)RenameWithRetry(rename, policy, old, game, stop);
        }
        if (stop.stop_requested()) return false;
        throw FileSystemError("Cannot put the new build in place", staging, game, error);
    }

    // 3. Tidy up; a failure here costs disk space only, and the next update tries again. The old
    //    folder stays when a player file in it could not be moved out.
    try {
        KeepLatePlayerFiles(old, game, onStep);
        Step(onStep, "remove old folder");
        RemoveLauncherFolder(old, onStep);
    } catch (const std::filesystem::filesystem_error&) {
    }
    try {
        Step(onStep, "remove download folder");
        RemoveLauncherFolder(download, onStep);
    } catch (const std::filesystem::filesystem_error&) {
    }
    return true;
}

}  // namespace Tav::Launcher

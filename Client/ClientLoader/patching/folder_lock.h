// GameFolderLock: one update, repair or recovery of a game folder at a time. Several launchers
// (and tav-update beside one) may be pointed at the same folder; a second operation would empty
// the first one's staging folder while it is filled, and the first would then swap in a build
// missing files. Each operation holds an exclusive advisory lock on a file beside the game folder,
// named after it (<game>.launcher-lock); the swap never moves that file, so every operation on the
// folder meets the same lock. The file is never removed: removing a lock file lets a third
// operation lock a new file of the same name while the second still holds the old one.
//
// Threads: the patcher's worker; the lock is released when the object is destroyed or the
// process ends (even when it is killed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace Tav::Launcher {

inline constexpr std::string_view kLockSuffix = ".launcher-lock";

class GameFolderLock {
public:
    // Takes the lock without waiting; creates the lock file (and the game folder's parent
    // folders) when missing. Raises std::runtime_error "Another launcher is updating " + game +
    // "; close it and try again." when another holder has it, and FileSystemError
    // ("create_directories", "Cannot lock the game folder") when the file cannot be made, opened
    // or locked, or is not a regular file.
    explicit GameFolderLock(const std::filesystem::path& game);
    ~GameFolderLock();
    GameFolderLock(const GameFolderLock&) = delete;
    GameFolderLock& operator=(const GameFolderLock&) = delete;

private:
    intptr_t handle_ = -1;
};

}  // namespace Tav::Launcher

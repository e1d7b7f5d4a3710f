// RenameUnlessInUse: the rename the composition gives the patcher. On Windows a folder cannot be
// moved while a running program has a file open inside it, and the patcher relies on that: the
// refusal (access denied) is retried for 30 s and then reported with "if the game is running,
// close it". rename(2) never refuses, so a new build could be swapped in under the running game and
// its folder deleted; this rename looks first and refuses the same way.
//
// Threads: any; keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace Tav::Launcher {

// A process that uses a folder: the file name of its program and its process id.
struct FolderUser {
    std::string program;
    uint64_t process = 0;
};

// True when a process other than this one has its working folder, its executable or an open file
// at `folder` or beneath it. Processes that cannot be inspected (another user's) are not seen.
[[nodiscard]] bool IsFolderInUse(const std::filesystem::path& folder);

// Every process that IsFolderInUse would see using `folder`, in the order of their ids.
[[nodiscard]] std::vector<FolderUser> FolderUsers(const std::filesystem::path& folder);

// The sentence that tells the player who holds the game folder: "Halvoria.exe (process 4127) is
// using the game folder; close it and try again.", or with more users "Halvoria.exe (process
// 4127) and 2 other programs are using the game folder; close them and try again."; empty when
// there is none.
[[nodiscard]] std::string FolderUsersMessage(std::span<const FolderUser> users);

// FolderUsersMessage of FolderUsers(folder): the describer the composition puts in the patcher's
// RenamePolicy.
[[nodiscard]] std::string DescribeFolderUsers(const std::filesystem::path& folder);

// Renames `from` onto `to` like PlainRename, but first refuses with permission denied when `from`
// is in use (IsFolderInUse); the same signature as RenameFunction.
[[nodiscard]] std::error_code RenameUnlessInUse(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace Tav::Launcher

// RenameUnlessInUse: the rename the composition gives the patcher. On Windows a folder cannot be
// moved while a running program has a file open inside it, and the patcher relies on that: the
// refusal (access denied) is retried for 30 s and then reported with "if the game is running,
// close it". rename(2) never refuses, so a new build could be swapped in under the running game and
// its folder deleted; this rename looks first and refuses the same way.
//
// Threads: any; keeps no state.
#pragma once

#include <filesystem>
#include <system_error>

namespace Tav::Launcher {

// True when a process other than this one has its working folder, its executable or an open file
// at `folder` or beneath it. Processes that cannot be inspected (another user's) are not seen.
[[nodiscard]] bool IsFolderInUse(const std::filesystem::path& folder);

// Renames `from` onto `to` like PlainRename, but first refuses with permission denied when `from`
// is in use (IsFolderInUse); the same signature as RenameFunction.
[[nodiscard]] std::error_code RenameUnlessInUse(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace Tav::Launcher

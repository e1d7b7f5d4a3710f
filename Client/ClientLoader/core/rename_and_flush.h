// The two system calls that putting a build in place rests on, each as an error code: renaming a
// folder or a file, and writing out to the disk what was written beneath a folder. The patcher
// swaps builds with them, and the publisher writes a version folder out before renaming it into
// place. One platform file each: *_posix.cpp, *_win.cpp.
//
// Threads: any; keeps no state.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace Tav::Launcher {

// The system's rename as an error code : rename(2) on Linux; MoveFileExW
// replacing an existing file on Windows, where a folder that a running program uses is refused
// with access denied.
[[nodiscard]] std::error_code PlainRename(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// Writes what was written under `folder` to the disk : syncfs(2) on the file
// system that holds it on Linux; FlushFileBuffers on every file beneath it on Windows.
[[nodiscard]] std::error_code FlushFileSystem(const std::filesystem::path& folder);
// The name of that system call, the operation a failed flush's message names.
extern const std::string_view kFlushOperation;

}  // namespace Tav::Launcher

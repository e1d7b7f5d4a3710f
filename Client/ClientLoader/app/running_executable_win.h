// The path of the running executable on Windows (GetModuleFileNameW, its buffer grown until the
// whole path fits, then normalised once by GetFinalPathNameByHandleW: long names in their stored
// letter case, links resolved): where site.txt is looked for, and the file the launcher replaces
// when it updates itself.
//
// Threads: any.
#pragma once

#include <filesystem>
#include <system_error>

namespace Tav::Launcher {

// Empty, with `error` set, when the system cannot say.
[[nodiscard]] std::filesystem::path RunningExecutable(std::error_code& error);

}  // namespace Tav::Launcher

// Giving a new file its final length in one step, so that writers at any offset never extend it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace Tav::Launcher {

// Sets the existing file's length to `size`, reserving the disk space where the file system can
// (so a full disk shows up now, not in the middle of a download). Returns the system's error.
[[nodiscard]] std::error_code PreallocateFile(const std::filesystem::path& path, uint64_t size);

}  // namespace Tav::Launcher

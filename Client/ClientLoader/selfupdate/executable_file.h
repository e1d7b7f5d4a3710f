// Reading and rewriting a launcher executable as a whole, for the version stamp and the signature
// block. Only regular files are read (checked on the open descriptor, so a FIFO or a device is
// refused rather than blocking), and a rewrite never goes through a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Tav::Launcher {

// The whole content of the regular file at `path`. Raises std::runtime_error "cannot open " +
// path (missing, not a regular file, unreadable), "cannot read " + path, or "<path> is larger
// than <limit> bytes" when it exceeds `maxSize`.
[[nodiscard]] std::string ReadExecutableFile(const std::filesystem::path& path, uint64_t maxSize);

// Replaces the regular file at `path` with `content` in one rename: the bytes go to a new file in
// the same folder with the old file's permission bits, are flushed, and then take its name, so a
// reader sees the old or the new file whole. A symbolic link at `path` is refused, not followed.
// Raises std::runtime_error ("cannot write " + path, or the reason) on failure.
void ReplaceExecutableFile(const std::filesystem::path& path, std::string_view content);

// Writes `content` to `path` the same way, for a file that need not exist yet: the new file gets
// `permissions`, is flushed before it takes the name, and the folder is flushed after; whatever
// lay at `path` (a symbolic link too) is replaced, never written through. Raises
// std::runtime_error ("cannot write " + path and the reason) on failure.
void WriteFileByRename(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms permissions);

// The largest launcher executable these readers accept.
inline constexpr uint64_t kMaxExecutableSize = uint64_t{1} << 30;  // 1 GiB

}  // namespace Tav::Launcher

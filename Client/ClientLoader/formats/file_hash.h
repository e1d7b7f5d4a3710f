// HashFile: the SHA-256 of a file on disk, streamed through a 1 MiB buffer kept per thread, in the text form
// manifests store. Any number of threads may hash at once.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace Tav::Launcher {

// The digest of the file's content as 64 lowercase hexadecimal digits. Raises std::runtime_error
// "cannot open " + path when the file cannot be opened (missing, unreadable, a folder), "cannot
// read " + path on a read error midway, and the Sha256 errors. Paths in messages are UTF-8 with
// '/' separators.
[[nodiscard]] std::string HashFile(const std::filesystem::path& path);

// The same, but the token is looked at before every 1 MiB read: once a stop is requested it
// returns nothing (and raises nothing), so a stop takes effect within one read.
[[nodiscard]] std::optional<std::string> HashFile(const std::filesystem::path& path, std::stop_token stop);

}  // namespace Tav::Launcher

// The zip archive of a zipped copy: one member named "content", stored or deflated, read from
// memory with its CRC-32 checked, and written as a stream so that neither the file nor the
// archive is held in memory whole. The same content always gives the same archive (the member's
// time is fixed).
//
// Threads: any; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

// The one member every zipped copy holds.
inline constexpr std::string_view kMemberName = "content";

// Extracts the one member "content" of exactly `expected_size` bytes, or nothing for any other
// layout and for corrupt data (the member's CRC-32 included).
[[nodiscard]] std::optional<std::vector<uint8_t>> ExtractOnlyMember(std::span<const uint8_t> bytes,
                                                                    uint64_t expected_size);

// Zips `source` into the archive file `copy`. Raises the input file's errors and "cannot zip:
// libzip could not start an archive" / "... add the member" / "... finish the archive".
void ZipFile(const std::filesystem::path& source, const std::filesystem::path& copy);

}  // namespace Tav::Launcher

// Manifests: the list of every file of one build with its size and SHA-256, and the text form
// that published builds, copy indexes and the installed build record share.
//
// All functions are pure and keep no shared state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tav::Launcher {

struct ManifestEntry {
    // Relative path inside the game folder, '/'-separated, UTF-8 above 0x7F.
    std::string path;
    // Length of the file in bytes.
    uint64_t size = 0;
    // SHA-256 of the content as 64 lowercase hexadecimal digits.
    std::string sha256;

    friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// The header line every manifest text starts with ("tav-manifest 1" and LF).
inline constexpr std::string_view kManifestHeader = "tav-manifest 1\n";

// Parses a manifest text. Any broken rule (header, field syntax, unsafe path, paths not strictly
// ascending in byte order, two paths equal once ASCII letters are folded) gives nothing; a
// partial list is never returned. The result's paths are strictly ascending.
[[nodiscard]] std::optional<std::vector<ManifestEntry>> ParseManifest(std::string_view text);

// The text of `entries` in the given order, header first, every line ending in LF. Checks
// nothing: the caller passes a list that satisfies the invariants if it wants it read back.
[[nodiscard]] std::string WriteManifest(const std::vector<ManifestEntry>& entries);

// Binary search by exact byte comparison; `manifest` must be in ascending path order (as parsing
// yields it). The pointer refers into `manifest`.
[[nodiscard]] const ManifestEntry* FindEntry(const std::vector<ManifestEntry>& manifest,
                                             std::string_view path);

// True when `manifest` (ascending, as parsing yields it) lists a path beneath the folder `folder`
// (exact bytes: "a" has "a/b" beneath it, not "ab").
[[nodiscard]] bool ListsPathBeneath(const std::vector<ManifestEntry>& manifest, std::string_view folder);

// Sum of the sizes (wraps modulo 2^64 like any unsigned sum; real builds never come close).
[[nodiscard]] uint64_t TotalSize(const std::vector<ManifestEntry>& manifest);

// The largest file size a build may list: 16 TiB, the largest file that ext4 or NTFS with its
// usual clusters can hold. Larger sizes can only come from a damaged manifest, and would make the
// download's range table alone outgrow any memory.
inline constexpr uint64_t kLargestFileSize = uint64_t{1} << 44;

// True when no size exceeds kLargestFileSize and the sum of all sizes does not wrap.
[[nodiscard]] bool HasPossibleSizes(const std::vector<ManifestEntry>& manifest);

// A build that lists a file and also a path beneath it ("a" and "a/b", also with letters folded:
// "Data" and "data/x") can never be installed. Returns the first such pair found, as {the file,
// the path beneath it}; nothing when there is none.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> FindPathBeneathFile(
    const std::vector<ManifestEntry>& manifest);

// True when `path` is a relative path that stays inside its folder on Windows: not empty, no
// leading or trailing '/', no control byte or any of "*:<>?\|, no empty, "." or ".." component,
// no component ending in '.' or ' ', and no reserved device name.
[[nodiscard]] bool IsSafeRelativePath(std::string_view path);

// True when one path component names a Windows device (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM1-9, LPT1-9 and COM/LPT with a superscript 1, 2 or 3), whatever follows its first '.' and
// whatever the letter case.
[[nodiscard]] bool IsReservedDeviceName(std::string_view component);

// The launcher's own subfolder of every folder it manages, where an installed build keeps its
// record: no published file may lie in it.
inline constexpr std::string_view kLauncherFolder = ".launcher";

// True when the path's first component is the launcher's own folder, ASCII letters folded (on
// Windows ".Launcher" is the same folder): ".launcher" itself or anything beneath it.
[[nodiscard]] bool NamesLauncherFolder(std::string_view path);

}  // namespace Tav::Launcher

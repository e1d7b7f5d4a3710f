// Compressed copies of a build's files ("zipped": a one-member zip archive; "packed": an XPRESS
// Huffman buffer as the Windows Compression API writes it), their index files, and the whole-file
// primitives that unpacking and publishing share.
//
// Everything here is re-entrant. UnpackCopy holds the copy and the whole file in memory at once,
// so callers run at most one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/manifest.h"

namespace Tav::Launcher {

// Enumerators only grow at the end: the numbers are part of the published design.
enum class CopyKind {
    zipped = 0,
    packed = 1,
};

// Everything that differs between the kinds, one row per kind.
struct CopyKindTraits {
    // Index file in the build's folder ("zipped.txt").
    std::string_view index_file;
    // Index header line, 13 bytes with its LF ("tav-zipped 1\n").
    std::string_view index_header;
    // A copy lies at folder + file path + extension, relative to the build's folder.
    std::string_view folder;
    std::string_view extension;
    // Name suffix of a downloaded copy in the download folder (".zip.part").
    std::string_view part_suffix;
};

[[nodiscard]] const CopyKindTraits& TraitsOf(CopyKind kind);

// What an update learns from a build's copy index: the kind it used and its entries, where
// `path` is a file of the build, `size` the copy's size and `sha256` the copy's digest. The empty
// value (kind zipped, no entries) means "no copies".
struct PackedCopies {
    CopyKind kind = CopyKind::zipped;
    std::vector<ManifestEntry> entries;
};

// The kind's header followed by a manifest body, with all the manifest's rules. Anything else
// (another kind's header, a manifest header, a broken body) gives nothing.
[[nodiscard]] std::optional<std::vector<ManifestEntry>> ParseCopyIndex(CopyKind kind, std::string_view text);

// WriteManifest with the kind's header line in place of the manifest's.
[[nodiscard]] std::string WriteCopyIndex(CopyKind kind, const std::vector<ManifestEntry>& entries);

// Where the copy of `file_path` lies, '/'-separated, relative to the build's folder:
// "zipped/" + path + ".zip" or "packed/" + path + ".xpress".
[[nodiscard]] std::string CopyPath(CopyKind kind, std::string_view file_path);

// Largest file a copy may unpack to: unpacking happens in memory in one piece.
inline constexpr uint64_t kMaxUnpackedSize = 4294967296;

// Turns a downloaded copy back into its file. Removes `target` first; returns true when the
// target now holds exactly `expected_size` bytes whose digest is `expected_sha256`. A corrupt
// copy, another layout, size or digest, or an expected size above kMaxUnpackedSize gives false
// and leaves no target. Raises only for I/O: "cannot open "/"cannot read " + copy path, "cannot
// write " + target path, or the "create_directories" FileSystemError.
[[nodiscard]] bool UnpackCopy(CopyKind kind, const std::filesystem::path& copy, const std::filesystem::path& target,
                              uint64_t expected_size, std::string_view expected_sha256);

// Makes the copy of `source` at `copy` (parent folders created) and returns the index entry
// {name, copy size, copy digest}. Zip archives come out the same for the same content (the
// member's time is fixed). Raises the whole-file I/O errors; "cannot zip: miniz could not start
// an archive" / "... add the member" / "... finish the archive" when the compressor fails; and
// "cannot pack " + name + ": Compress failed" when the XPRESS stream would not fit in the source
// size plus 1 MiB (the output buffer Windows' Compress is given).
[[nodiscard]] ManifestEntry PackFile(CopyKind kind, const std::filesystem::path& source,
                                     const std::filesystem::path& copy, std::string_view name);

// The whole file in memory. Raises std::runtime_error "cannot open " + path (also for a folder)
// or "cannot read " + path.
[[nodiscard]] std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path);

// Creates the parent folders (a "create_directories" FileSystemError on failure), then replaces
// the file with `bytes`; any other failure raises std::runtime_error "cannot write " + path.
void WriteWholeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Writes `bytes` with WriteWholeFile only when their digest equals `expected_sha256` exactly;
// returns whether it wrote.
[[nodiscard]] bool WriteFileIfHash(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                   std::string_view expected_sha256);

}  // namespace Tav::Launcher

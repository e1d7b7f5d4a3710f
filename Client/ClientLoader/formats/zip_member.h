// The zip archives of zipped copies: exactly one member named "content", stored or deflated,
// read from memory and written from a file, over zlib (portable: the same code and the same
// archive bytes on every platform).
//
// Layout written (all numbers little-endian, one archive per file, nothing before or after):
//   local header ("PK\3\4"), the name "content", a zip64 extra field when the sizes need one,
//   the raw deflate data (level 6), one central directory header, then, when an offset or size
//   needs it, the zip64 end record and its locator, and the end of central directory record
//   with no comment. The member's time is the DOS epoch (1980-01-01 00:00:00) and its
//   attributes a plain Unix file (0644), so the same content always gives the same archive.
//
// The reader accepts what other zip writers make of one file (data descriptors, zip64 records
// where they are optional, an archive comment, extra fields) and refuses anything else about
// the layout. Every offset and size in the archive is untrusted: nothing outside the given
// bytes is read, whatever the archive says.
//
// Both functions keep no state between calls and may run on any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

// The one member every zipped copy holds.
inline constexpr std::string_view kZipMemberName = "content";

// The member of `archive` as bytes: only when the archive holds exactly one member, named
// exactly "content", that is neither a folder (by name or attribute) nor encrypted, is stored
// or deflated, says it unpacks to `expected_size` bytes, really unpacks to exactly that many from
// exactly its own data, and matches its CRC-32. Anything else, corrupt data included, gives
// nothing. Holds the archive and the member in memory at once: the caller bounds
// `expected_size`.
[[nodiscard]] std::optional<std::vector<uint8_t>> ReadZipMember(std::span<const uint8_t> archive,
                                                                 uint64_t expected_size);

struct ZipWriteOptions {
    // Values from this size up are written in their zip64 form. A 32-bit field holds up to
    // 0xFFFFFFFE (0xFFFFFFFF means "see the zip64 field"); tests lower the bound to reach the
    // zip64 layout without files of 4 GiB.
    uint64_t zip64_from = 0xFFFFFFFF;
};

// Zips `source` as the member "content" into the archive file `archive` (replaced), reading the
// source in pieces and deflating them straight into the file: neither is held in memory whole.
// Raises std::runtime_error "cannot open " / "cannot read " + source path, "cannot write " +
// archive path, and "cannot zip: miniz could not start an archive" / "... add the member" /
// "... finish the archive" when the compressor fails to start, to take the data or to end its
// stream. A failure once the archive file is open removes it: no half-written archive is left.
void WriteZipMember(const std::filesystem::path& source, const std::filesystem::path& archive,
                    const ZipWriteOptions& options = {});

}  // namespace Tav::Launcher

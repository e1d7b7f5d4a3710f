// The headers of a Windows executable (PE/COFF, PE32 and PE32+), read from its bytes: where its
// sections lie, its resource directory, and the fields Authenticode leaves out of its digest.
// Portable, so that Linux tools can judge a Windows launcher release. Every offset and size taken
// from the file is bounded against the file before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

// A little-endian field of `width` bytes (at most sizeof(T)) at `offset` of `bytes`; nothing when it
// does not lie wholly inside them. Every reader of a Windows executable's structures takes its
// numbers through this.
template <typename T = uint64_t>
[[nodiscard]] std::optional<T> LittleEndianField(std::string_view bytes, uint64_t offset, unsigned width) {
    if (offset > bytes.size() || bytes.size() - offset < width) return std::nullopt;
    T value = 0;
    for (unsigned i = width; i-- > 0;) value = static_cast<T>((value << 8) | static_cast<unsigned char>(bytes[offset + i]));
    return value;
}

struct PeSection {
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawOffset = 0;  // PointerToRawData
    uint32_t rawSize = 0;    // SizeOfRawData
};

struct PeImage {
    // File offset of the optional header's CheckSum field (4 bytes).
    uint64_t checksumOffset = 0;
    // File offset of the certificate table's data directory entry (8 bytes); nothing when the
    // optional header has fewer than five data directories.
    std::optional<uint64_t> certificateEntryOffset;
    // The certificate table as that entry gives it: a file offset (not an address) and a size,
    // both 0 for an unsigned file. Not checked against the file's size.
    uint32_t certificateTableOffset = 0;
    uint32_t certificateTableSize = 0;
    // The resource directory's address and size; 0 when there is none.
    uint32_t resourceAddress = 0;
    uint32_t resourceSize = 0;
    std::vector<PeSection> sections;
};

// True when `bytes` begin as a Windows executable: "MZ", and the PE signature "PE\0\0" where the
// DOS header says. Says nothing about the rest.
[[nodiscard]] bool IsPeFile(std::string_view bytes);

// The headers of the PE file `bytes`: its DOS header, the PE signature, the COFF header, a PE32 or
// PE32+ optional header with its data directories, and the section table, all inside the file.
// Nothing when any of them is missing, cut off or inconsistent. Sections' raw data may lie past
// the end of `bytes` (see PeSectionsComplete).
[[nodiscard]] std::optional<PeImage> ParsePeImage(std::string_view bytes);

// True when every section's raw data lies inside `bytes`: false for a file cut short.
[[nodiscard]] bool PeSectionsComplete(const PeImage& image, std::string_view bytes);

// The `size` bytes at the address `address` of the loaded image, taken from the raw data of the
// section that holds them all; nothing when no section holds them inside the file.
[[nodiscard]] std::optional<std::string_view> PeBytesAt(const PeImage& image, std::string_view bytes,
                                                        uint32_t address, uint32_t size);

// The bytes from `address` to the end of its section's raw data (inside the file); nothing when
// no section holds `address`.
[[nodiscard]] std::optional<std::string_view> PeBytesFrom(const PeImage& image, std::string_view bytes,
                                                          uint32_t address);

}  // namespace Tav::Launcher

/*
 * Reads and writes the version stamp kept in an ELF executable's ".tav_version" section.
 * FindVersionSection walks the ELF header and the section header table through a bounds-checked
 * reader to find the single section of that name. StampedVersion accepts that section only when it
 * is kVersionSectionSize bytes long and holds a version text followed solely by NULs. The two
 * readers turn every failure into no version, while StampFileVersion throws and rewrites the whole
 * file by rename.
 */
#include "selfupdate/file_version.h"
#include "selfupdate/version_section.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/text.h"
#include "selfupdate/executable_file.h"
#include "selfupdate/held_file.h"

namespace Tav::Launcher {
namespace {

// Where the stamp lies in the file: [offset, offset + kVersionSectionSize).
struct SectionPlace {
    // Offset of the section's contents from the start of the file, as its section header gives it.
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Reads little- or big-endian ELF fields out of the file's bytes; every read is bounds-checked,
// and a field that lies outside the file makes the whole lookup fail.
class ElfReader {
public:
    ElfReader(std::string_view bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}

    // Assembles `width` bytes most significant first: for little-endian data it takes the last
    // byte first, so bytes 34 12 read as 0x1234. The range check subtracts rather than adds so
    // that a huge offset cannot overflow.
    [[nodiscard]] std::optional<uint64_t> Read(uint64_t offset, unsigned width) const {
        if (offset > bytes_.size() || bytes_.size() - offset < width) return std::nullopt;
        uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            const auto byte = static_cast<unsigned char>(bytes_[offset + (bigEndian_ ? i : width - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    }

private:
    std::string_view bytes_;
    bool bigEndian_;
};

std::optional<SectionPlace> FindVersionSection(std::string_view bytes) {
    // Needs the 16-byte identification; byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte
    // 5 the encoding (1 little-, 2 big-endian).
    if (bytes.size() < 16 || bytes.substr(0, 4) != "\x7f" "ELF") return std::nullopt;
    const unsigned char elfClass = static_cast<unsigned char>(bytes[4]);
    const unsigned char data = static_cast<unsigned char>(bytes[5]);
    if ((elfClass != 1 && elfClass != 2) || (data != 1 && data != 2)) return std::nullopt;
    const bool is64 = elfClass == 2;
    const ElfReader elf(bytes, data == 2);
    const unsigned word = is64 ? 8 : 4;

    // Header fields: e_shoff, e_shentsize, e_shnum, e_shstrndx.
    const auto shoff = elf.Read(is64 ? 0x28 : 0x20, word);
    const auto shentsize = elf.Read(is64 ? 0x3A : 0x2E, 2);
    auto shnum = elf.Read(is64 ? 0x3C : 0x30, 2);
    auto shstrndx = elf.Read(is64 ? 0x3E : 0x32, 2);
    // A zero e_shoff means the file has no section header table, hence no stamp.
    if (!shoff || !shentsize || !shnum || !shstrndx || *shoff == 0) return std::nullopt;
    // An entry smaller than the standard section header (64 or 40 bytes) could not hold the fields
    // read below.
    if (*shentsize < (is64 ? 64u : 40u)) return std::nullopt;

    // Section header fields at `index`: name, type, offset, size, link.
    struct Header {
        uint64_t name, type, offset, size, link;
    };
    const auto header = [&](uint64_t index) -> std::optional<Header> {
        // Refuses an index whose entry offset would pass 2^64 - 1; for example, with e_shoff 0x40
        // and 64-byte entries, any index above (2^64 - 1 - 0x40) / 64.
        if (index > (UINT64_MAX - *shoff) / *shentsize) return std::nullopt;
        const uint64_t at = *shoff + index * *shentsize;
        const auto name = elf.Read(at, 4);
        const auto type = elf.Read(at + 4, 4);
        const auto offset = elf.Read(at + (is64 ? 24 : 16), word);
        const auto size = elf.Read(at + (is64 ? 32 : 20), word);
        const auto link = elf.Read(at + (is64 ? 40 : 24), 4);
        if (!name || !type || !offset || !size || !link) return std::nullopt;
        return Header{*name, *type, *offset, *size, *link};
    };
    // Files with many sections keep the true count and string table index in section 0.
    if (*shnum == 0 || *shstrndx == 0xFFFF) {
        const auto first = header(0);
        if (!first) return std::nullopt;
        if (*shnum == 0) shnum = first->size;
        if (*shstrndx == 0xFFFF) shstrndx = first->link;
    }
    if (*shnum > bytes.size() / *shentsize) return std::nullopt;  // the table cannot be in the file
    const auto strings = header(*shstrndx);
    // The string table's header is bounded by header() itself; its index must still be below the
    // count, and its contents must lie wholly inside the file.
    if (!strings || *shstrndx >= *shnum || strings->offset > bytes.size() ||
        bytes.size() - strings->offset < strings->size) {
        return std::nullopt;
    }
    const std::string_view names = bytes.substr(strings->offset, strings->size);

    // Exactly one section of that name: with two, neither can be told to be the stamp.
    constexpr uint32_t kNoBits = 8;  // SHT_NOBITS: the section has no bytes in the file
    std::optional<SectionPlace> found;
    // Entry 0 is the null section, so the search starts at 1; an unreadable header fails the whole
    // lookup rather than being skipped.
    for (uint64_t i = 1; i < *shnum; ++i) {
        const auto section = header(i);
        if (!section) return std::nullopt;
        // A name offset past the string table names nothing.
        if (section->name >= names.size()) continue;
        const std::string_view rest = names.substr(section->name);
        // The name runs to the first NUL or to the table's end, and only an exact match counts,
        // not a prefix.
        if (rest.substr(0, rest.find('\0')) != kVersionSectionName) continue;
        // A second match, a section with no bytes in the file, or one running past the file's end
        // all make the result nothing.
        if (found || section->type == kNoBits || section->offset > bytes.size() ||
            bytes.size() - section->offset < section->size) {
            return std::nullopt;
        }
        found = SectionPlace{section->offset, section->size};
    }
    return found;
}

// The stamp in the bytes of an executable, as ReadFileVersion tells.
std::optional<BuildVersion> StampedVersion(std::string_view bytes) {
    const auto place = FindVersionSection(bytes);
    if (!place || place->size != kVersionSectionSize) return std::nullopt;
    const std::string_view stamp = bytes.substr(place->offset, kVersionSectionSize);
    const size_t end = stamp.find('\0');
    // `end` is npos when the stamp has no NUL at all; otherwise every byte from `end` on must be
    // NUL.
    if (end == std::string_view::npos || stamp.find_first_not_of('\0', end) != std::string_view::npos) {
        return std::nullopt;
    }
    return ParseBuildVersion(stamp.substr(0, end));
}

}  // namespace

// Reads at most kMaxExecutableSize bytes; open, size and read errors all become no version.
std::optional<BuildVersion> ReadFileVersion(const std::filesystem::path& path) {
    try {
        return StampedVersion(ReadExecutableFile(path, kMaxExecutableSize));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<BuildVersion> ReadHeldFileVersion(const HeldFile& file) {
    try {
        return StampedVersion(file.ReadAll(kMaxExecutableSize));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The text must leave room for at least one NUL, so it can be at most kVersionSectionSize - 1
// characters. For example, "4294967295.10.0.2" (17 characters) fits, but four parts of 4294967295
// (43 characters) are refused before the file is read. All other bytes stay as they were.
void StampFileVersion(const std::filesystem::path& path, const BuildVersion& version) {
    const std::string text = ToString(version);
    if (text.size() >= kVersionSectionSize) {
        throw std::runtime_error("the version " + text + " is longer than " +
                                 std::to_string(kVersionSectionSize - 1) + " characters");
    }
    std::string bytes = ReadExecutableFile(path, kMaxExecutableSize);
    const auto place = FindVersionSection(bytes);
    if (!place || place->size != kVersionSectionSize) {
        throw std::runtime_error(PathForMessage(path) + " has no " + std::to_string(kVersionSectionSize) +
                                 "-byte " + std::string(kVersionSectionName) + " section");
    }
    // Padding with NULs clears any longer text the section held before.
    std::string stamp(kVersionSectionSize, '\0');
    std::memcpy(stamp.data(), text.data(), text.size());
    bytes.replace(place->offset, kVersionSectionSize, stamp);
    ReplaceExecutableFile(path, bytes);
}

}  // namespace Tav::Launcher

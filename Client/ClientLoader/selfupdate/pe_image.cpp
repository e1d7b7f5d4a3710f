/*
 * Reads the headers of a PE file in order: the DOS header's pointer to the signature, the COFF
 * header, the optional header and its data directories, then the section table. Each field is read
 * through LittleEndianField, and each count is checked against the bytes left before it is used.
 * Addresses of the loaded image are turned into file bytes by searching the sections in table
 * order. Each section's mapped bytes are clipped by MappedData to its virtual size and to the end
 * of the file.
 */
#include "selfupdate/pe_image.h"

#include <algorithm>

namespace Tav::Launcher {
namespace {

// An empty optional when any of the `width` bytes would lie past the end.
std::optional<uint64_t> Field(std::string_view bytes, uint64_t offset, unsigned width) {
    return LittleEndianField(bytes, offset, width);
}

// Offsets of the PE/COFF format (the Microsoft PE and COFF specification).
constexpr uint64_t kNewHeaderPointer = 0x3C;     // e_lfanew in the DOS header
constexpr uint64_t kCoffHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kChecksumField = 64;          // in the optional header, PE32 and PE32+
constexpr unsigned kResourceDirectory = 2;
constexpr unsigned kCertificateDirectory = 4;

// The raw data of `section` that the file holds and the image maps: at most its virtual size
// (the rest of the raw data is alignment padding the loader does not map) and never past the end
// of the file.
std::string_view MappedData(const PeSection& section, std::string_view bytes) {
    // A section starting at or past the end maps nothing, so PeBytesFrom never matches it.
    if (section.rawOffset >= bytes.size()) return {};
    uint64_t size = section.rawSize;
    // A virtual size of 0 leaves the raw size as it is. For example, raw size 0x400, virtual size
    // 0x1A0 and 0x300 bytes left in the file give 0x1A0.
    if (section.virtualSize != 0) size = std::min<uint64_t>(size, section.virtualSize);
    size = std::min<uint64_t>(size, bytes.size() - section.rawOffset);
    return bytes.substr(section.rawOffset, size);
}

}  // namespace

bool IsPeFile(std::string_view bytes) {
    if (bytes.size() < 2 || bytes.substr(0, 2) != "MZ") return false;
    const auto header = Field(bytes, kNewHeaderPointer, 4);
    // A pointer equal to the size leaves an empty tail, which fails the signature test.
    return header && *header <= bytes.size() && bytes.substr(*header).starts_with(std::string_view("PE\0\0", 4));
}

std::optional<PeImage> ParsePeImage(std::string_view bytes) {
    if (!IsPeFile(bytes)) return std::nullopt;
    // IsPeFile has already read this field, so it holds a value. The COFF header starts right
    // after the 4-byte signature.
    const uint64_t coff = *Field(bytes, kNewHeaderPointer, 4) + 4;
    const auto sectionCount = Field(bytes, coff + 2, 2);
    const auto optionalSize = Field(bytes, coff + 16, 2);
    if (!sectionCount || !optionalSize) return std::nullopt;
    const uint64_t optional = coff + kCoffHeaderSize;
    // The optional header must fit in the file at its declared size.
    if (optional > bytes.size() || bytes.size() - optional < *optionalSize) return std::nullopt;

    // PE32 (0x10B) and PE32+ (0x20B) differ in where the data directories begin.
    const auto magic = Field(bytes, optional, 2);
    uint64_t countField = 0;
    if (magic == 0x10B) {
        // NumberOfRvaAndSizes lies at 92 in PE32 and at 108 in PE32+; the directories follow it.
        countField = 92;
    } else if (magic == 0x20B) {
        countField = 108;
    } else {
        return std::nullopt;
    }
    const uint64_t directories = countField + 4;
    if (*optionalSize < directories) return std::nullopt;
    const auto declared = Field(bytes, optional + countField, 4);
    if (!declared) return std::nullopt;
    // The loader reads at most 16 directories, and only those the optional header holds.
    const uint64_t directoryCount = std::min<uint64_t>(*declared, 16);
    // For example, a PE32 optional header of 224 bytes leaves (224 - 96) / 8 = 16 entries of room.
    // One of 112 bytes leaves room for 2 entries, too few for 16 declared directories.
    if ((*optionalSize - directories) / 8 < directoryCount) return std::nullopt;

    PeImage image;
    image.checksumOffset = optional + kChecksumField;
    const auto directory = [&](unsigned index, uint32_t& address, uint32_t& size) {
        if (index >= directoryCount) return;
        // The check above keeps every entry below directoryCount inside the optional header, and
        // so inside the file.
        address = static_cast<uint32_t>(*Field(bytes, optional + directories + 8 * index, 4));
        size = static_cast<uint32_t>(*Field(bytes, optional + directories + 8 * index + 4, 4));
    };
    directory(kResourceDirectory, image.resourceAddress, image.resourceSize);
    // certificateEntryOffset stays empty when there is no fifth directory.
    if (kCertificateDirectory < directoryCount) {
        image.certificateEntryOffset = optional + directories + 8 * kCertificateDirectory;
        directory(kCertificateDirectory, image.certificateTableOffset, image.certificateTableSize);
    }

    const uint64_t table = optional + *optionalSize;
    // Division instead of multiplication avoids overflow. The table start cannot exceed the size,
    // since the optional header was checked to fit.
    if ((bytes.size() - table) / kSectionHeaderSize < *sectionCount) return std::nullopt;
    for (uint64_t i = 0; i < *sectionCount; ++i) {
        const uint64_t at = table + i * kSectionHeaderSize;
        PeSection section;
        // VirtualSize at 8, VirtualAddress at 12, SizeOfRawData at 16 and PointerToRawData at 20;
        // the 8-byte name is skipped.
        section.virtualSize = static_cast<uint32_t>(*Field(bytes, at + 8, 4));
        section.virtualAddress = static_cast<uint32_t>(*Field(bytes, at + 12, 4));
        section.rawSize = static_cast<uint32_t>(*Field(bytes, at + 16, 4));
        section.rawOffset = static_cast<uint32_t>(*Field(bytes, at + 20, 4));
        image.sections.push_back(section);
    }
    return image;
}

bool PeSectionsComplete(const PeImage& image, std::string_view bytes) {
    return std::all_of(image.sections.begin(), image.sections.end(), [&](const PeSection& section) {
        // The sum is taken in 64 bits so that two 32-bit fields cannot wrap.
        return uint64_t{section.rawOffset} + section.rawSize <= bytes.size();
    });
}

std::optional<std::string_view> PeBytesFrom(const PeImage& image, std::string_view bytes, uint32_t address) {
    for (const PeSection& section : image.sections) {
        const std::string_view data = MappedData(section, bytes);
        // For example, a section at 0x1000 mapping 0x200 bytes gives address 0x1100 its last 0x100
        // bytes, while 0x1200 falls outside it. The first section that matches wins.
        if (address >= section.virtualAddress && address - section.virtualAddress < data.size()) {
            return data.substr(address - section.virtualAddress);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> PeBytesAt(const PeImage& image, std::string_view bytes, uint32_t address,
                                          uint32_t size) {
    const auto rest = PeBytesFrom(image, bytes, address);
    // The bytes must all lie in that one section; a range running into the next section gives
    // nothing.
    if (!rest || rest->size() < size) return std::nullopt;
    return rest->substr(0, size);
}

}  // namespace Tav::Launcher

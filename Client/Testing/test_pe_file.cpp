/*
 * Builds a minimal Windows executable in memory as a byte string. It writes a DOS header pointing
 * at a PE signature at 0x80, then COFF and optional headers for PE32 or PE32+, one or two section
 * headers, a three-byte ".text" at kTestPeCodeOffset and, when a version resource is asked for, a
 * ".rsrc" at kTestPeResourceOffset. Put writes little-endian fields and grows the string with
 * zeros, so headers can be filled in any order. The resource section is built first because its
 * size feeds several header fields. Inside it, VersionBlock builds a VersionNode tree that
 * Serialize writes depth first, and ResourceSection wraps it in a three-level resource directory.
 */
#include "Testing/test_pe_file.h"

#include <cstdio>
#include <vector>

namespace Tav::Testing {
namespace {

// Writes the low `width` bytes of `value` little-endian at `offset`, zero-extending the string
// first when it is too short. For example, Put(b, 0, 0x5A4D, 2) stores 0x4D then 0x5A, which is
// "MZ". Higher bits of `value` are dropped.
void Put(std::string& bytes, size_t offset, uint64_t value, unsigned width) {
    if (bytes.size() < offset + width) bytes.resize(offset + width, '\0');
    for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Rounds the size up to a multiple of 4 with zero bytes, e.g. 22 becomes 24; a size already
// aligned is left alone.
void PadTo4(std::string& bytes) { bytes.resize((bytes.size() + 3) & ~size_t{3}, '\0'); }

// Each byte becomes one UTF-16LE unit with a zero high byte, and a two-byte terminator is added,
// so "Translation" (11 characters) gives 24 bytes.
std::string Utf16(const std::string& ascii) {
    std::string units;
    for (const char c : ascii) {
        units += c;
        units += '\0';
    }
    return units + std::string(2, '\0');
}

// A VS_VERSIONINFO node: wLength, wValueLength, wType, the key, the value, the children, each
// starting on a 4-byte boundary (the node itself starts on one).
struct VersionNode {
    std::string key;
    bool text = false;      // wType 1: the value is UTF-16 text, counted in units
    std::string value;      // its bytes
    std::vector<VersionNode> children;
};

// Six zero bytes reserve wLength, wValueLength and wType, which are filled only at the end because
// wLength must cover the children. Alignment is counted from the node's own start; that matches
// the file only because every node itself starts on a 4-byte boundary.
std::string Serialize(const VersionNode& node) {
    std::string bytes(6, '\0');
    bytes += Utf16(node.key);
    PadTo4(bytes);
    bytes += node.value;
    for (const VersionNode& child : node.children) {
        PadTo4(bytes);
        bytes += Serialize(child);
    }
    Put(bytes, 0, bytes.size(), 2);
    // For text nodes the value length counts UTF-16 units, terminator included (Utf16("Tarnvik")
    // is 16 bytes, giving 8); binary values count bytes.
    Put(bytes, 2, node.text ? node.value.size() / 2 : node.value.size(), 2);
    Put(bytes, 4, node.text ? 1 : 0, 2);
    return bytes;
}

// The fixed part is a 52-byte VS_FIXEDFILEINFO; the write at 48 is what stretches it to 52. Each
// version pair packs high part then low part, so {1,0,0,2} gives 0x00010000 and 0x00000002.
std::string VersionBlock(const TestVersionResource& version) {
    std::string fixed;
    Put(fixed, 0, 0xFEEF04BD, 4);  // dwSignature
    Put(fixed, 4, 0x00010000, 4);  // dwStrucVersion
    for (const size_t at : {8, 16}) {  // the file version, and the product version alike
        Put(fixed, at, uint32_t{version.fixed[0]} << 16 | version.fixed[1], 4);
        Put(fixed, at + 4, uint32_t{version.fixed[2]} << 16 | version.fixed[3], 4);
    }
    Put(fixed, 24, 0x3F, 4);     // dwFileFlagsMask
    Put(fixed, 32, 0x40004, 4);  // dwFileOS: VOS_NT_WINDOWS32
    Put(fixed, 36, 1, 4);        // dwFileType: VFT_APP
    Put(fixed, 48, 0, 4);        // up to dwFileDateLS: 52 bytes

    VersionNode root{"VS_VERSION_INFO", false, fixed, {}};
    if (version.fileVersion) {
        // The string table's key is language then code page in four hex digits each, so 0x0409 and
        // 1200 (0x04B0) give "040904b0"; nine bytes hold the eight digits and the terminator.
        char table[9];
        std::snprintf(table, sizeof table, "%04x%04x", static_cast<unsigned>(version.language),
                      static_cast<unsigned>(version.codePage));
        VersionNode strings{"StringFileInfo", true, "", {{table, true, "", {}}}};
        strings.children[0].children.push_back({"CompanyName", true, Utf16("Tarnvik"), {}});
        strings.children[0].children.push_back({"FileVersion", true, Utf16(*version.fileVersion), {}});
        root.children.push_back(strings);
    }
    // The Translation value is binary: language then code page, two bytes each, so its
    // wValueLength is 4.
    std::string translation;
    Put(translation, 0, version.language, 2);
    Put(translation, 2, version.codePage, 2);
    root.children.push_back({"VarFileInfo", true, "", {{"Translation", false, translation, {}}}});
    return Serialize(root);
}

// The resource directory with the one version resource: tables for the type (RT_VERSION), the
// name (1) and the language, a data entry, then the resource itself at 0x58.
std::string ResourceSection(const TestVersionResource& version, uint32_t address) {
    // Each table is a 16-byte directory header with NumberOfIdEntries at +14, followed by its
    // single 8-byte entry (id, target), so tables sit 0x18 apart. A target with the high bit set
    // is the offset of the next table; without it, the target is the data entry at 0x48. Type 16
    // is RT_VERSION. All these offsets are relative to the section start.
    std::string bytes;
    const auto table = [&](size_t at, uint32_t id, uint32_t target) {
        Put(bytes, at + 14, 1, 2);  // one numbered entry
        Put(bytes, at + 16, id, 4);
        Put(bytes, at + 20, target, 4);
    };
    table(0x00, 16, 0x80000000 | 0x18);
    table(0x18, 1, 0x80000000 | 0x30);
    table(0x30, version.language, 0x48);
    const std::string block = VersionBlock(version);
    // The data entry's OffsetToData is an RVA rather than a section offset, hence the section
    // address added. Its code page and reserved fields stay zero up to 0x58.
    Put(bytes, 0x48, address + 0x58, 4);
    Put(bytes, 0x4C, block.size(), 4);
    bytes.resize(0x58, '\0');
    return bytes + block;
}

// Rounds up to a multiple of `alignment`, e.g. Align(0x1A3, 0x200) is 0x200; zero stays zero.
size_t Align(size_t size, size_t alignment) { return (size + alignment - 1) / alignment * alignment; }

}  // namespace

// Every header must fit below kFileAlignment (SizeOfHeaders). With PE32+, the section table starts
// at 0x188 and two 40-byte entries end at 0x1D8, which is under 0x200.
std::string MakeTestPe(const TestPeOptions& options) {
    constexpr size_t kFileAlignment = 0x200;
    constexpr size_t kSectionAlignment = 0x1000;
    constexpr uint32_t kCodeAddress = 0x1000;
    constexpr uint32_t kResourceAddress = 0x2000;
    const std::string code("\x31\xC0\xC3", 3);  // xor eax, eax; ret
    // The resource bytes are built before any header because their size is needed for
    // SizeOfInitializedData, SizeOfImage and the resource directory entry.
    const std::string resources = options.version ? ResourceSection(*options.version, kResourceAddress) : "";

    std::string bytes;
    Put(bytes, 0, 0x5A4D, 2);  // "MZ"
    Put(bytes, 0x3C, 0x80, 4);  // e_lfanew
    Put(bytes, 0x80, 0x00004550, 4);  // "PE\0\0"
    const size_t coff = 0x84;
    const size_t optionalSize = options.pe32plus ? 240 : 224;
    // Machine is AMD64 or i386. At +2, the section count includes ".rsrc" only when it exists.
    Put(bytes, coff, options.pe32plus ? 0x8664 : 0x14C, 2);
    Put(bytes, coff + 2, options.version ? 2 : 1, 2);
    Put(bytes, coff + 16, optionalSize, 2);
    // The 0x0022 flags are executable plus large-address-aware; 0x0102 is executable plus 32-bit
    // machine.
    Put(bytes, coff + 18, options.pe32plus ? 0x0022 : 0x0102, 2);

    const size_t optional = coff + 20;
    // One page of headers and one of code end at 0x2000; the resources add their size rounded to
    // whole pages, e.g. a 0x3A0-byte section gives 0x3000.
    const size_t imageSize = options.version ? kResourceAddress + Align(resources.size(), kSectionAlignment)
                                             : kResourceAddress;
    Put(bytes, optional, options.pe32plus ? 0x20B : 0x10B, 2);
    Put(bytes, optional + 2, 14, 1);  // linker version
    Put(bytes, optional + 4, kFileAlignment, 4);  // SizeOfCode
    Put(bytes, optional + 8, options.version ? Align(resources.size(), kFileAlignment) : 0, 4);
    Put(bytes, optional + 16, kCodeAddress, 4);  // AddressOfEntryPoint
    Put(bytes, optional + 20, kCodeAddress, 4);  // BaseOfCode
    // PE32+ stores an 8-byte ImageBase at +24. PE32 has BaseOfData there and a 4-byte ImageBase at
    // +28, which shifts every later field by the same amount.
    if (options.pe32plus) {
        Put(bytes, optional + 24, 0x140000000, 8);
    } else {
        Put(bytes, optional + 24, kResourceAddress, 4);  // BaseOfData
        Put(bytes, optional + 28, 0x400000, 4);
    }
    Put(bytes, optional + 32, kSectionAlignment, 4);
    Put(bytes, optional + 36, kFileAlignment, 4);
    Put(bytes, optional + 40, 6, 2);  // operating system version 6.0
    Put(bytes, optional + 48, 6, 2);  // subsystem version 6.0
    Put(bytes, optional + 56, imageSize, 4);
    Put(bytes, optional + 60, kFileAlignment, 4);  // SizeOfHeaders
    Put(bytes, optional + 68, 3, 2);  // IMAGE_SUBSYSTEM_WINDOWS_CUI
    // The DllCharacteristics flags are terminal-server-aware, NX-compatible and dynamic base;
    // 0x8160 also adds high-entropy VA, which is only meaningful for PE32+.
    Put(bytes, optional + 70, options.pe32plus ? 0x8160 : 0x8140, 2);
    size_t directories = 0;
    if (options.pe32plus) {
        // These are the stack and heap reserve/commit sizes. The modulus selects reserve (1 MiB)
        // at offsets 72 and 88, and commit (4 KiB) at 80 and 96; the PE32 loop does the same with
        // 4-byte fields.
        for (const size_t at : {72, 80, 88, 96}) Put(bytes, optional + at, at % 16 == 8 ? 0x100000 : 0x1000, 8);
        Put(bytes, optional + 108, 16, 4);
        directories = optional + 112;
    } else {
        for (const size_t at : {72, 76, 80, 84}) Put(bytes, optional + at, at % 8 == 0 ? 0x100000 : 0x1000, 4);
        Put(bytes, optional + 92, 16, 4);
        directories = optional + 96;
    }
    // Writing the table's last byte grows the string so all sixteen 8-byte directory entries exist
    // as zeros before entry 2 (resources) is set.
    Put(bytes, directories + 16 * 8 - 1, 0, 1);  // all 16 directories, empty
    if (options.version) {
        Put(bytes, directories + 2 * 8, kResourceAddress, 4);
        Put(bytes, directories + 2 * 8 + 4, resources.size(), 4);
    }

    const size_t sections = optional + optionalSize;
    // Each 40-byte section header holds the name (up to 8 bytes, unterminated), VirtualSize,
    // VirtualAddress, SizeOfRawData rounded to file alignment, PointerToRawData and
    // Characteristics at +36.
    const auto section = [&](size_t index, const char* name, size_t size, uint32_t address, size_t offset,
                             uint32_t characteristics) {
        const size_t at = sections + 40 * index;
        for (size_t i = 0; name[i] != '\0'; ++i) Put(bytes, at + i, static_cast<unsigned char>(name[i]), 1);
        Put(bytes, at + 8, size, 4);
        Put(bytes, at + 12, address, 4);
        Put(bytes, at + 16, Align(size, kFileAlignment), 4);
        Put(bytes, at + 20, offset, 4);
        Put(bytes, at + 36, characteristics, 4);
    };
    section(0, ".text", code.size(), kCodeAddress, kTestPeCodeOffset, 0x60000020);  // code, execute, read
    if (options.version) {
        section(1, ".rsrc", resources.size(), kResourceAddress, kTestPeResourceOffset, 0x40000040);  // data, read
    }

    // Padding to fixed offsets keeps the raw data where the section headers say it is. Without
    // resources the file ends exactly at 0x400; with them it is padded to the next 0x200 boundary.
    bytes.resize(kTestPeCodeOffset, '\0');
    bytes += code;
    bytes.resize(kTestPeResourceOffset, '\0');
    if (options.version) {
        bytes += resources;
        bytes.resize(Align(bytes.size(), kFileAlignment), '\0');
    }
    return bytes;
}

}  // namespace Tav::Testing

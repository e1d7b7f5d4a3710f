#include "selfupdate/pe_version.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "selfupdate/pe_image.h"

namespace Tav::Launcher {
namespace {

std::optional<uint32_t> Field(std::string_view bytes, uint64_t offset, unsigned width) {
    return LittleEndianField<uint32_t>(bytes, offset, width);
}

// The resource directory (the PE/COFF specification's ".rsrc section"): tables of 16 bytes, the
// counts of named and of numbered entries at 12 and 14, then entries of 8 bytes (name or number,
// then the offset of a subtable, high bit set, or of a data entry). Offsets count from the
// directory's start.
constexpr uint32_t kSubtable = 0x80000000;
constexpr uint32_t kVersionType = 16;  // RT_VERSION
constexpr uint32_t kVersionName = 1;   // VS_VERSION_INFO: the name GetFileVersionInfoW looks up

// The offset field of the entry numbered `id` in the table at `table`, or of its first entry when
// `id` is nothing.
std::optional<uint32_t> FindEntry(std::string_view directory, uint32_t table, std::optional<uint32_t> id) {
    const auto named = Field(directory, uint64_t{table} + 12, 2);
    const auto numbered = Field(directory, uint64_t{table} + 14, 2);
    if (!named || !numbered) return std::nullopt;
    const uint32_t count = *named + *numbered;
    for (uint32_t i = id ? *named : 0; i < count; ++i) {
        const uint64_t entry = uint64_t{table} + 16 + 8 * uint64_t{i};
        const auto name = Field(directory, entry, 4);
        const auto offset = Field(directory, entry + 4, 4);
        if (!name || !offset) return std::nullopt;
        if (!id || *name == *id) return offset;
    }
    return std::nullopt;
}

// The bytes of the version resource: RT_VERSION, name 1, the first language.
std::optional<std::string_view> VersionResource(std::string_view bytes) {
    const auto image = ParsePeImage(bytes);
    if (!image || image->resourceAddress == 0) return std::nullopt;
    const auto directory = PeBytesFrom(*image, bytes, image->resourceAddress);
    if (!directory) return std::nullopt;
    const auto byType = FindEntry(*directory, 0, kVersionType);
    if (!byType || (*byType & kSubtable) == 0) return std::nullopt;
    const auto byName = FindEntry(*directory, *byType & ~kSubtable, kVersionName);
    if (!byName || (*byName & kSubtable) == 0) return std::nullopt;
    const auto data = FindEntry(*directory, *byName & ~kSubtable, std::nullopt);
    if (!data || (*data & kSubtable) != 0) return std::nullopt;
    // The data entry: the resource's address and size.
    const auto address = Field(*directory, *data, 4);
    const auto size = Field(*directory, uint64_t{*data} + 4, 4);
    if (!address || !size) return std::nullopt;
    return PeBytesAt(*image, bytes, *address, *size);
}

// One node of the VS_VERSIONINFO tree: wLength, wValueLength, wType (1: the value is text,
// counted in UTF-16 units; 0: bytes), a NUL-terminated UTF-16 key, the value and the children,
// each of these starting on a 4-byte boundary of the block. Positions are offsets into the block.
struct Node {
    size_t end = 0;
    size_t key = 0;
    size_t keyUnits = 0;
    uint32_t valueLength = 0;  // as the node says: units or bytes
    size_t value = 0;
    size_t valueEnd = 0;       // cut at the node's end
    size_t children = 0;
};

size_t Align4(size_t offset) { return (offset + 3) & ~size_t{3}; }

std::optional<Node> ReadNode(std::string_view block, size_t at, size_t limit) {
    const auto length = Field(block, at, 2);
    const auto valueLength = Field(block, at + 2, 2);
    const auto type = Field(block, at + 4, 2);
    if (!length || !valueLength || !type || *length < 6 || *length > limit - at || *type > 1) return std::nullopt;
    Node node;
    node.end = at + *length;
    node.key = at + 6;
    for (;; ++node.keyUnits) {
        const size_t unit = node.key + 2 * node.keyUnits;
        if (unit + 2 > node.end) return std::nullopt;  // no NUL inside the node
        if (*Field(block, unit, 2) == 0) break;
    }
    node.valueLength = *valueLength;
    node.value = std::min(Align4(node.key + 2 * (node.keyUnits + 1)), node.end);
    const size_t valueBytes = size_t{*valueLength} * (*type == 1 ? 2 : 1);
    node.valueEnd = std::min(node.value + valueBytes, node.end);
    node.children = Align4(node.value + valueBytes);
    return node;
}

// Keys compare as GetFileVersionInfoW's lookup does: ignoring the case of ASCII letters.
bool KeyIs(std::string_view block, const Node& node, std::string_view key) {
    if (node.keyUnits != key.size()) return false;
    const auto lower = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (size_t i = 0; i < key.size(); ++i) {
        if (lower(*Field(block, node.key + 2 * i, 2)) != lower(static_cast<unsigned char>(key[i]))) return false;
    }
    return true;
}

std::optional<Node> FindChild(std::string_view block, const Node& parent, std::string_view key) {
    for (size_t at = parent.children; at < parent.end;) {
        const auto child = ReadNode(block, at, parent.end);
        if (!child) return std::nullopt;
        if (KeyIs(block, *child, key)) return child;
        at = Align4(child->end);
    }
    return std::nullopt;
}

// The FileVersion string of the first translation, as far as it reads as a version: digits, ","
// or "." as separators, spaces skipped, up to the first other character.
std::optional<BuildVersion> StringVersion(std::string_view block, const Node& root) {
    const auto variables = FindChild(block, root, "VarFileInfo");
    const auto translations = variables ? FindChild(block, *variables, "Translation") : std::nullopt;
    if (!translations || translations->valueLength < 4 || translations->valueEnd - translations->value < 4) {
        return std::nullopt;
    }
    char table[9];
    std::snprintf(table, sizeof table, "%04x%04x", static_cast<unsigned>(*Field(block, translations->value, 2)),
                  static_cast<unsigned>(*Field(block, translations->value + 2, 2)));
    const auto strings = FindChild(block, root, "StringFileInfo");
    const auto language = strings ? FindChild(block, *strings, table) : std::nullopt;
    const auto text = language ? FindChild(block, *language, "FileVersion") : std::nullopt;
    if (!text || text->valueLength == 0) return std::nullopt;
    std::string kept;
    for (size_t i = 0; i < text->valueLength; ++i) {
        const auto c = Field(block, text->value + 2 * i, 2);
        if (!c || text->value + 2 * i + 2 > text->end || *c == 0) break;
        if (*c >= '0' && *c <= '9') {
            kept += static_cast<char>(*c);
        } else if (*c == ',' || *c == '.') {
            kept += '.';
        } else if (*c != ' ') {
            break;
        }
    }
    return ParseBuildVersion(kept);
}

}  // namespace

std::optional<BuildVersion> ReadPeVersion(std::string_view bytes) {
    const auto block = VersionResource(bytes);
    if (!block) return std::nullopt;
    const auto root = ReadNode(*block, 0, block->size());
    // VS_FIXEDFILEINFO: 52 bytes, dwFileVersionMS at 8 and dwFileVersionLS at 12.
    constexpr size_t kFixedInfoSize = 52;
    if (!root || !KeyIs(*block, *root, "VS_VERSION_INFO") || root->valueLength < kFixedInfoSize ||
        root->valueEnd - root->value < kFixedInfoSize) {
        return std::nullopt;
    }
    const uint32_t high = *Field(*block, root->value + 8, 4);
    const uint32_t low = *Field(*block, root->value + 12, 4);
    const BuildVersion fixed{high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF};

    const auto text = StringVersion(*block, *root);
    if (text && (text->major & 0xFFFF) == fixed.major && (text->minor & 0xFFFF) == fixed.minor &&
        (text->patch & 0xFFFF) == fixed.patch && (text->build & 0xFFFF) == fixed.build) {
        return text;
    }
    return fixed;
}

}  // namespace Tav::Launcher

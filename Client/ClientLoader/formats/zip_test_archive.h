// Test-only: zip archives built field by field, so tests can make the layouts the packer never
// writes (several members, other names, folders, encryption flags, other methods, zip64 fields,
// data descriptors, comments) and then break single fields by offset.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Tav::Testing {

struct TestZipMember {
    std::string name = "content";
    std::string content = {};
    // 8 deflates the content with zlib; any other method stores the content's bytes as they are.
    uint16_t method = 8;
    uint16_t flags = 0;
    // Host 3 (Unix) in the high byte.
    uint16_t made_by = 0x0314;
    uint32_t attributes = 0100644u << 16;
    // Sizes and local header offset in zip64 extra fields (local and central), their 32-bit
    // fields saturated.
    bool zip64 = false;
    // Bit 3 of the flags: the local header's CRC and sizes are 0, a data descriptor follows the data.
    bool descriptor = false;
    // Extra field records put before the zip64 one, in both headers.
    std::string extra = {};
    // Overrides: the bytes stored as the member's data, its CRC-32, its uncompressed size.
    std::optional<std::string> data = {};
    std::optional<uint32_t> crc = {};
    std::optional<uint64_t> size = {};
};

struct TestZip {
    std::vector<TestZipMember> members = {};
    std::string comment = {};
    // A zip64 end record and locator, with the end record's fields saturated.
    bool zip64_end = false;
};

// Raw deflate of `bytes` at level 6.
inline std::string RawDeflate(std::string_view bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("test zip: deflateInit2");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("test zip: deflate");
    }
    out.resize(out.size() - stream.avail_out);
    return out;
}

// Writes `value` little-endian over `width` bytes of `bytes` at `offset`.
inline void PutLittleEndian(std::string& bytes, size_t offset, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.at(offset + static_cast<size_t>(i)) = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

inline uint64_t GetLittleEndian(const std::string& bytes, size_t offset, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes.at(offset + static_cast<size_t>(i)))) << (8 * i);
    }
    return value;
}

inline std::string MakeTestZip(const TestZip& zip) {
    const auto put = [](std::string& out, uint64_t value, int width) {
        out.append(static_cast<size_t>(width), '\0');
        PutLittleEndian(out, out.size() - static_cast<size_t>(width), value, width);
    };
    std::string archive;
    std::string directory;
    for (const TestZipMember& member : zip.members) {
        const std::string data = member.data ? *member.data
                                 : member.method == 8 ? RawDeflate(member.content)
                                                      : member.content;
        const uint32_t crc = member.crc ? *member.crc
                                        : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(member.content.data()),
                                                                      static_cast<uInt>(member.content.size())));
        const uint64_t size = member.size ? *member.size : member.content.size();
        const uint64_t offset = archive.size();
        const uint16_t flags = static_cast<uint16_t>(member.flags | (member.descriptor ? 0x0008 : 0));
        const uint16_t version = member.zip64 ? 45 : 20;
        const auto header = [&](std::string& out, bool central) {
            std::string extra = member.extra;
            if (member.zip64) {
                put(extra, 0x0001, 2);
                put(extra, central ? 24 : 16, 2);
                put(extra, size, 8);
                put(extra, data.size(), 8);
                if (central) {
                    put(extra, offset, 8);
                }
            }
            const bool blank = !central && member.descriptor;
            put(out, central ? 0x02014B50 : 0x04034B50, 4);
            if (central) {
                put(out, member.made_by, 2);
            }
            put(out, version, 2);
            put(out, flags, 2);
            put(out, member.method, 2);
            put(out, 0, 2);
            put(out, 0x21, 2);
            put(out, blank ? 0 : crc, 4);
            put(out, blank ? 0 : member.zip64 ? 0xFFFFFFFF : data.size(), 4);
            put(out, blank ? 0 : member.zip64 ? 0xFFFFFFFF : size, 4);
            put(out, member.name.size(), 2);
            put(out, extra.size(), 2);
            if (central) {
                put(out, 0, 2);  // comment
                put(out, 0, 2);  // disk
                put(out, 0, 2);  // internal attributes
                put(out, member.attributes, 4);
                put(out, member.zip64 ? 0xFFFFFFFF : offset, 4);
            }
            out += member.name;
            out += extra;
        };
        header(archive, false);
        archive += data;
        if (member.descriptor) {
            put(archive, 0x08074B50, 4);
            put(archive, crc, 4);
            put(archive, data.size(), member.zip64 ? 8 : 4);
            put(archive, size, member.zip64 ? 8 : 4);
        }
        header(directory, true);
    }
    const uint64_t directory_offset = archive.size();
    archive += directory;
    const uint64_t count = zip.members.size();
    if (zip.zip64_end) {
        const uint64_t record = archive.size();
        put(archive, 0x06064B50, 4);
        put(archive, 44, 8);
        put(archive, 0x032D, 2);
        put(archive, 45, 2);
        put(archive, 0, 4);
        put(archive, 0, 4);
        put(archive, count, 8);
        put(archive, count, 8);
        put(archive, directory.size(), 8);
        put(archive, directory_offset, 8);
        put(archive, 0x07064B50, 4);
        put(archive, 0, 4);
        put(archive, record, 8);
        put(archive, 1, 4);
    }
    put(archive, 0x06054B50, 4);
    put(archive, 0, 2);
    put(archive, 0, 2);
    put(archive, zip.zip64_end ? 0xFFFF : count, 2);
    put(archive, zip.zip64_end ? 0xFFFF : count, 2);
    put(archive, zip.zip64_end ? 0xFFFFFFFF : directory.size(), 4);
    put(archive, zip.zip64_end ? 0xFFFFFFFF : directory_offset, 4);
    put(archive, zip.comment.size(), 2);
    archive += zip.comment;
    return archive;
}

}  // namespace Tav::Testing

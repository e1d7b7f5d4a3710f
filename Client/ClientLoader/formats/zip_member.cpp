#include "formats/zip_member.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/text.h"
#include "formats/input_file.h"

namespace Tav::Launcher {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kZip64EndSignature = 0x06064B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;

constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint64_t kCentralHeaderSize = 46;
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kZip64EndSize = 56;
constexpr uint64_t kZip64LocatorSize = 20;
// The end record's comment length is 16 bits, so the record starts at most this far from the end.
constexpr uint64_t kLongestEnd = kEndSize + 0xFFFF;

constexpr uint16_t kZip64ExtraId = 0x0001;
// A 32-bit field saturated to say "the value is in the zip64 field".
constexpr uint32_t kSaturated32 = 0xFFFFFFFF;

// General purpose flags: bit 0 encrypted, bit 6 strong encryption; bit 3 says the CRC and sizes
// follow the data instead of sitting in the local header.
constexpr uint16_t kEncryptedFlags = 0x0001 | 0x0040;
constexpr uint16_t kDataDescriptorFlag = 0x0008;

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

// External attributes: the DOS folder bit in the low byte, a Unix mode in the high 16 bits when
// the archive was made on Unix (host 3 in the high byte of "version made by").
constexpr uint32_t kDosFolderAttribute = 0x10;
constexpr uint16_t kUnixHost = 3;
constexpr uint32_t kUnixFileTypeMask = 0170000;
constexpr uint32_t kUnixFolder = 0040000;
constexpr uint32_t kUnixPlainFile = 0100644;

// zlib counts its buffers in uInt (32 bits), so larger spans go in steps.
constexpr uint64_t kZlibStep = 1u << 30;

// True when [start, start + length) lies within [0, end); written so that no sum can wrap.
bool Fits(uint64_t start, uint64_t length, uint64_t end) {
    return start <= end && length <= end - start;
}

// Little-endian fields at offsets the caller has bounds-checked.
class Fields {
public:
    explicit Fields(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t size() const { return bytes_.size(); }
    uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(bytes_[at] | (bytes_[at + 1] << 8)); }
    uint32_t U32(uint64_t at) const { return U16(at) | (static_cast<uint32_t>(U16(at + 2)) << 16); }
    uint64_t U64(uint64_t at) const { return U32(at) | (static_cast<uint64_t>(U32(at + 4)) << 32); }
    std::string_view Text(uint64_t at, uint64_t length) const {
        return {reinterpret_cast<const char*>(bytes_.data() + at), static_cast<size_t>(length)};
    }
    const uint8_t* At(uint64_t at) const { return bytes_.data() + at; }

private:
    std::span<const uint8_t> bytes_;
};

// Where the central directory lies, from the end records.
struct Directory {
    uint64_t offset = 0;
    uint64_t size = 0;
    // Where the end records begin: the directory must end before them.
    uint64_t end_records = 0;
};

// Finds the end of central directory record: the last one whose comment reaches exactly to the
// end of the archive (a comment may itself hold the signature). Then the zip64 end record when a
// locator stands right before it. Gives nothing unless the archive has exactly one member.
std::optional<Directory> ReadEndRecords(const Fields& zip) {
    if (zip.size() < kEndSize) {
        return std::nullopt;
    }
    const uint64_t lowest = zip.size() > kLongestEnd ? zip.size() - kLongestEnd : 0;
    std::optional<uint64_t> end;
    for (uint64_t at = zip.size() - kEndSize + 1; at-- > lowest;) {
        if (zip.U32(at) == kEndSignature && kEndSize + zip.U16(at + 20) == zip.size() - at) {
            end = at;
            break;
        }
    }
    if (!end) {
        return std::nullopt;
    }
    const uint64_t at = *end;
    if (at >= kZip64LocatorSize && zip.U32(at - kZip64LocatorSize) == kZip64LocatorSignature) {
        const uint64_t locator = at - kZip64LocatorSize;
        const uint64_t record = zip.U64(locator + 8);
        if (zip.U32(locator + 4) != 0 || zip.U32(locator + 16) > 1 || !Fits(record, kZip64EndSize, locator) ||
            zip.U32(record) != kZip64EndSignature) {
            return std::nullopt;
        }
        // The record's own size field counts from after itself (12 bytes in).
        const uint64_t record_size = zip.U64(record + 4);
        if (record_size < kZip64EndSize - 12 || !Fits(record + 12, record_size, locator) ||
            zip.U32(record + 16) != 0 || zip.U32(record + 20) != 0 || zip.U64(record + 24) != 1 ||
            zip.U64(record + 32) != 1) {
            return std::nullopt;
        }
        return Directory{zip.U64(record + 48), zip.U64(record + 40), record};
    }
    if (zip.U16(at + 4) != 0 || zip.U16(at + 6) != 0 || zip.U16(at + 8) != 1 || zip.U16(at + 10) != 1) {
        return std::nullopt;
    }
    return Directory{zip.U32(at + 16), zip.U32(at + 12), at};
}

// A member's sizes and local header offset, the zip64 extra field applied.
struct Sizes {
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t local_offset = 0;
};

// Replaces each saturated value by its zip64 field, in the order the format gives them
// (uncompressed, compressed, local header offset); a saturated value without its field gives
// nothing. Extra fields are (id, length, data) records; a tail too short for a record header is
// padding, which some writers add.
std::optional<Sizes> ApplyZip64Extra(const Fields& zip, uint64_t extra, uint64_t extra_length, Sizes sizes,
                                     bool has_offset) {
    const bool wide_uncompressed = sizes.uncompressed == kSaturated32;
    const bool wide_compressed = sizes.compressed == kSaturated32;
    const bool wide_offset = has_offset && sizes.local_offset == kSaturated32;
    for (uint64_t at = extra; extra + extra_length - at >= 4;) {
        const uint16_t id = zip.U16(at);
        const uint64_t length = zip.U16(at + 2);
        if (!Fits(at + 4, length, extra + extra_length)) {
            return std::nullopt;
        }
        if (id == kZip64ExtraId) {
            uint64_t field = at + 4;
            const uint64_t field_end = at + 4 + length;
            for (auto [wide, value] : {std::pair{wide_uncompressed, &sizes.uncompressed},
                                       std::pair{wide_compressed, &sizes.compressed},
                                       std::pair{wide_offset, &sizes.local_offset}}) {
                if (!wide) {
                    continue;
                }
                if (!Fits(field, 8, field_end)) {
                    return std::nullopt;
                }
                *value = zip.U64(field);
                field += 8;
            }
            return sizes;
        }
        at += 4 + length;
    }
    if (wide_uncompressed || wide_compressed || wide_offset) {
        return std::nullopt;
    }
    return sizes;
}

// The member as the central directory and its local header describe it, once both agree.
struct Member {
    uint16_t method = 0;
    uint32_t crc = 0;
    Sizes sizes;
    uint64_t data = 0;
};

std::optional<Member> ReadMemberEntry(const Fields& zip, const Directory& directory, uint64_t expected_size) {
    // 1. The directory holds exactly one header, which fills it.
    const uint64_t central = directory.offset;
    if (!Fits(central, directory.size, directory.end_records) || directory.size < kCentralHeaderSize ||
        zip.U32(central) != kCentralHeaderSignature) {
        return std::nullopt;
    }
    const uint16_t made_by = zip.U16(central + 4);
    const uint16_t flags = zip.U16(central + 8);
    Member member;
    member.method = zip.U16(central + 10);
    member.crc = zip.U32(central + 16);
    const uint64_t name_length = zip.U16(central + 28);
    const uint64_t extra_length = zip.U16(central + 30);
    const uint64_t comment_length = zip.U16(central + 32);
    const uint16_t disk = zip.U16(central + 34);
    const uint32_t attributes = zip.U32(central + 38);
    if (kCentralHeaderSize + name_length + extra_length + comment_length != directory.size) {
        return std::nullopt;
    }
    const uint64_t name = central + kCentralHeaderSize;
    const std::optional<Sizes> sizes =
        ApplyZip64Extra(zip, name + name_length, extra_length,
                        {zip.U32(central + 20), zip.U32(central + 24), zip.U32(central + 42)}, true);
    // A saturated disk number would need the zip64 field too; only disk 0 exists here anyway.
    if (!sizes || disk != 0) {
        return std::nullopt;
    }
    member.sizes = *sizes;

    // 2. The layout a zipped copy must have.
    const bool folder = (attributes & kDosFolderAttribute) != 0 ||
                        ((made_by >> 8) == kUnixHost && ((attributes >> 16) & kUnixFileTypeMask) == kUnixFolder);
    if (zip.Text(name, name_length) != kZipMemberName || folder || (flags & kEncryptedFlags) != 0 ||
        (member.method != kStored && member.method != kDeflated) || member.sizes.uncompressed != expected_size ||
        (member.method == kStored && member.sizes.compressed != expected_size)) {
        return std::nullopt;
    }

    // 3. The local header says the same, and the data lies before the directory.
    const uint64_t local = member.sizes.local_offset;
    if (!Fits(local, kLocalHeaderSize, directory.offset) || zip.U32(local) != kLocalHeaderSignature) {
        return std::nullopt;
    }
    const uint16_t local_flags = zip.U16(local + 6);
    const uint64_t local_name_length = zip.U16(local + 26);
    const uint64_t local_extra_length = zip.U16(local + 28);
    const uint64_t local_name = local + kLocalHeaderSize;
    if (!Fits(local_name, local_name_length + local_extra_length, directory.offset) ||
        zip.Text(local_name, local_name_length) != kZipMemberName || zip.U16(local + 8) != member.method ||
        (local_flags & kEncryptedFlags) != 0) {
        return std::nullopt;
    }
    if ((local_flags & kDataDescriptorFlag) == 0) {
        const std::optional<Sizes> local_sizes =
            ApplyZip64Extra(zip, local_name + local_name_length, local_extra_length,
                            {zip.U32(local + 18), zip.U32(local + 22), 0}, false);
        if (!local_sizes || zip.U32(local + 14) != member.crc || local_sizes->compressed != member.sizes.compressed ||
            local_sizes->uncompressed != member.sizes.uncompressed) {
            return std::nullopt;
        }
    }
    member.data = local_name + local_name_length + local_extra_length;
    if (!Fits(member.data, member.sizes.compressed, directory.offset)) {
        return std::nullopt;
    }
    return member;
}

struct InflateEnder {
    z_stream* stream;
    ~InflateEnder() { inflateEnd(stream); }
};

// Inflates exactly `input` into exactly `output`: the stream must end, use all of its input and
// fill all of the output, no byte more.
bool InflateExactly(const uint8_t* input, uint64_t input_size, std::span<uint8_t> output) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return false;
    }
    const InflateEnder ender{&stream};
    uint64_t input_given = 0;
    uint64_t output_given = 0;
    // Once the output is full, one spare byte lets the stream show its end, or show that it holds
    // more than expected (zlib wants somewhere to write even when nothing comes).
    uint8_t spare = 0;
    bool on_spare = false;
    for (;;) {
        if (stream.avail_in == 0 && input_given < input_size) {
            const uint64_t step = std::min(input_size - input_given, kZlibStep);
            stream.next_in = const_cast<Bytef*>(input + input_given);
            stream.avail_in = static_cast<uInt>(step);
            input_given += step;
        }
        if (stream.avail_out == 0) {
            if (on_spare) {
                return false;
            }
            if (output_given < output.size()) {
                const uint64_t step = std::min<uint64_t>(output.size() - output_given, kZlibStep);
                stream.next_out = output.data() + output_given;
                stream.avail_out = static_cast<uInt>(step);
                output_given += step;
            } else {
                stream.next_out = &spare;
                stream.avail_out = 1;
                on_spare = true;
            }
        }
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            break;
        }
        // Z_BUF_ERROR: no progress was possible, so the data ended before its stream did.
        if (result != Z_OK) {
            return false;
        }
    }
    const bool output_full = on_spare ? stream.avail_out == 1 : output_given == output.size() && stream.avail_out == 0;
    return output_full && input_given == input_size && stream.avail_in == 0;
}

uint32_t Crc32(uint32_t crc, const uint8_t* bytes, uint64_t size) {
    while (size > 0) {
        const uint64_t step = std::min(size, kZlibStep);
        crc = static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(step)));
        bytes += step;
        size -= step;
    }
    return crc;
}

// --- Writing ---

// Appends little-endian fields.
class Record {
public:
    Record& U16(uint64_t value) { return Put(value, 2); }
    Record& U32(uint64_t value) { return Put(value, 4); }
    Record& U64(uint64_t value) { return Put(value, 8); }
    Record& Text(std::string_view text) {
        bytes_.append(text);
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    Record& Put(uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
        return *this;
    }
    std::string bytes_;
};

// Version needed to extract: 2.0 for deflate, 4.5 for zip64 fields.
constexpr uint16_t kVersionDeflate = 20;
constexpr uint16_t kVersionZip64 = 45;
// 1980-01-01 00:00:00, the DOS epoch: time 0; date (year - 1980) << 9 | month << 5 | day.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = (1 << 5) | 1;
constexpr int kLevel = 6;
// Pieces of source read and of deflate output written at a time.
constexpr size_t kPiece = 256 * 1024;

// The most raw deflate can make of `size` bytes at these settings: zlib's own bound for the
// default window and memory level (deflateBound), computed here because its uLong is 32 bits on
// Windows. File sizes stay below 2^63, so the sum cannot wrap.
uint64_t DeflateBound(uint64_t size) {
    return size + (size >> 12) + (size >> 14) + (size >> 25) + 7;
}

// The local header; the zip64 extra field, when present, holds both sizes as the format asks.
std::string LocalHeader(bool zip64, uint32_t crc, uint64_t compressed, uint64_t uncompressed) {
    Record header;
    header.U32(kLocalHeaderSignature).U16(zip64 ? kVersionZip64 : kVersionDeflate).U16(0).U16(kDeflated);
    header.U16(kDosTime).U16(kDosDate).U32(crc);
    header.U32(zip64 ? kSaturated32 : compressed).U32(zip64 ? kSaturated32 : uncompressed);
    header.U16(kZipMemberName.size()).U16(zip64 ? 20 : 0).Text(kZipMemberName);
    if (zip64) {
        header.U16(kZip64ExtraId).U16(16).U64(uncompressed).U64(compressed);
    }
    return header.bytes();
}

// The central directory header and the end records behind it, the directory starting at
// `directory`.
std::string DirectoryAndEnd(bool zip64_sizes, uint64_t zip64_from, uint32_t crc, uint64_t compressed,
                            uint64_t uncompressed, uint64_t directory) {
    // The member's local header is at offset 0, which only a test's bound makes wide.
    const bool wide_offset = 0 >= zip64_from;
    Record extra;
    if (zip64_sizes) {
        extra.U64(uncompressed).U64(compressed);
    }
    if (wide_offset) {
        extra.U64(0);
    }
    const bool zip64 = zip64_sizes || wide_offset;
    Record central;
    central.U32(kCentralHeaderSignature).U16((kUnixHost << 8) | (zip64 ? kVersionZip64 : kVersionDeflate));
    central.U16(zip64 ? kVersionZip64 : kVersionDeflate).U16(0).U16(kDeflated).U16(kDosTime).U16(kDosDate).U32(crc);
    central.U32(zip64_sizes ? kSaturated32 : compressed).U32(zip64_sizes ? kSaturated32 : uncompressed);
    central.U16(kZipMemberName.size()).U16(zip64 ? 4 + extra.bytes().size() : 0).U16(0);
    central.U16(0).U16(0).U32(kUnixPlainFile << 16).U32(wide_offset ? kSaturated32 : 0);
    central.Text(kZipMemberName);
    if (zip64) {
        central.U16(kZip64ExtraId).U16(extra.bytes().size()).Text(extra.bytes());
    }
    const uint64_t directory_size = central.bytes().size();
    const uint64_t end_records = directory + directory_size;
    const bool zip64_end = directory >= zip64_from || directory_size >= zip64_from;
    Record end;
    if (zip64_end) {
        end.U32(kZip64EndSignature).U64(kZip64EndSize - 12).U16((kUnixHost << 8) | kVersionZip64).U16(kVersionZip64);
        end.U32(0).U32(0).U64(1).U64(1).U64(directory_size).U64(directory);
        end.U32(kZip64LocatorSignature).U32(0).U64(end_records).U32(1);
    }
    end.U32(kEndSignature).U16(0).U16(0).U16(1).U16(1);
    end.U32(zip64_end ? kSaturated32 : directory_size).U32(zip64_end ? kSaturated32 : directory).U16(0);
    return central.bytes() + end.bytes();
}

struct DeflateEnder {
    z_stream* stream;
    ~DeflateEnder() { deflateEnd(stream); }
};

// Writes the archive into `out`; raises the texts of WriteZipMember.
void WriteArchive(InputFile& in, const std::filesystem::path& source, std::ofstream& out,
                  const std::filesystem::path& archive, const ZipWriteOptions& options) {
    const auto put = [&](const void* bytes, size_t size) {
        out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
        if (!out) {
            throw std::runtime_error("cannot write " + PathForMessage(archive));
        }
    };
    // 1. The source's size decides the local header's layout before any byte is deflated; its
    //    CRC-32 and sizes are filled in once the data is written.
    const uint64_t size = in.Size();
    const bool zip64_sizes = DeflateBound(size) >= options.zip64_from;
    const std::string placeholder = LocalHeader(zip64_sizes, 0, 0, 0);
    put(placeholder.data(), placeholder.size());

    // 2. Deflate the source piece by piece straight into the file.
    z_stream stream{};
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("cannot zip: miniz could not start an archive");
    }
    const DeflateEnder ender{&stream};
    std::vector<uint8_t> input(kPiece);
    std::vector<uint8_t> output(kPiece);
    uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    uint64_t left = size;
    uint64_t compressed = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, input.size()));
        for (size_t filled = 0; filled < want;) {
            const size_t got = in.Read(std::span<uint8_t>(input).subspan(filled, want - filled));
            if (got == 0) {
                // The file ended sooner than it said when opened: what was read is not the file.
                throw std::runtime_error("cannot read " + PathForMessage(source));
            }
            filled += got;
        }
        crc = Crc32(crc, input.data(), want);
        left -= want;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(want);
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR) {
                throw std::runtime_error("cannot zip: miniz could not add the member");
            }
            const size_t produced = output.size() - stream.avail_out;
            put(output.data(), produced);
            compressed += produced;
        } while (stream.avail_out == 0 && result != Z_STREAM_END);
        if (stream.avail_in != 0 || (flush == Z_FINISH && result != Z_STREAM_END)) {
            throw std::runtime_error("cannot zip: miniz could not finish the archive");
        }
    }

    // 3. The directory and end records, then the real local header over the placeholder.
    const uint64_t directory = placeholder.size() + compressed;
    const std::string tail = DirectoryAndEnd(zip64_sizes, options.zip64_from, crc, compressed, size, directory);
    put(tail.data(), tail.size());
    const std::string header = LocalHeader(zip64_sizes, crc, compressed, size);
    out.seekp(0);
    put(header.data(), header.size());
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + PathForMessage(archive));
    }
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadZipMember(std::span<const uint8_t> archive, uint64_t expected_size) {
    const Fields zip(archive);
    const std::optional<Directory> directory = ReadEndRecords(zip);
    if (!directory) {
        return std::nullopt;
    }
    const std::optional<Member> member = ReadMemberEntry(zip, *directory, expected_size);
    if (!member || expected_size > SIZE_MAX) {
        return std::nullopt;
    }
    std::vector<uint8_t> content(static_cast<size_t>(expected_size));
    if (member->method == kStored) {
        std::copy_n(zip.At(member->data), content.size(), content.begin());
    } else if (!InflateExactly(zip.At(member->data), member->sizes.compressed, content)) {
        return std::nullopt;
    }
    if (Crc32(static_cast<uint32_t>(crc32(0, nullptr, 0)), content.data(), content.size()) != member->crc) {
        return std::nullopt;
    }
    return content;
}

void WriteZipMember(const std::filesystem::path& source, const std::filesystem::path& archive,
                    const ZipWriteOptions& options) {
    InputFile in(source);
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + PathForMessage(archive));
    }
    try {
        WriteArchive(in, source, out, archive, options);
    } catch (...) {
        out.close();
        std::error_code ignored;
        std::filesystem::remove(archive, ignored);
        throw;
    }
}

}  // namespace Tav::Launcher

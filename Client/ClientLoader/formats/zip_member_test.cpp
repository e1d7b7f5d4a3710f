/*
 * Unit tests of ReadZipMember and WriteZipMember, built on small helpers: Read passes a string to
 * the reader, Written zips a string through a temporary file, and Patched with OffsetsOf rewrites
 * a single field of an archive. Archives written here are read back in both the usual and the
 * all-zip64 layout, and write errors are checked by their exact text. Archives built by
 * MakeTestZip in the shapes other writers use must read. A table of malformed archives, most of
 * them one patched field away from a good one, must be refused. Every cut, every flipped byte and
 * every fuzzer seed are also checked.
 */
#include "formats/zip_member.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Testing/error_text.h"
#include "Testing/noise_bytes.h"
#include "Testing/seed_corpus.h"
#include "Testing/source_path.h"
#include "Testing/temp_dir.h"
#include "core/text.h"
#include "formats/zip_test_archive.h"

namespace Tav::Launcher {
namespace {

using Testing::ErrorText;
using Testing::GetLittleEndian;
using Testing::MakeTestZip;
using Testing::PutLittleEndian;
using Testing::RawDeflate;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::TestZip;
using Testing::TestZipMember;
using Testing::WriteFile;

// Turns the reader's bytes into a string so results compare with EXPECT_EQ; a refused archive
// gives nullopt.
std::optional<std::string> Read(const std::string& archive, uint64_t expected_size) {
    const std::optional<std::vector<uint8_t>> member =
        ReadZipMember({reinterpret_cast<const uint8_t*>(archive.data()), archive.size()}, expected_size);
    if (!member) {
        return std::nullopt;
    }
    return std::string(member->begin(), member->end());
}

// Writes `content` to a file in a fresh temporary folder, zips it with the given options, and
// reads the archive back before `dir` leaves scope.
std::string Written(const std::string& content, ZipWriteOptions options = {}) {
    TempDir dir;
    WriteFile(dir / "source", content);
    WriteZipMember(dir / "source", dir / "copy.zip", options);
    return ReadFile(dir / "copy.zip");
}

// Takes the archive by value, so each case patches its own copy; writes `value` as `width`
// little-endian bytes at `offset`.
std::string Patched(std::string archive, size_t offset, uint64_t value, int width) {
    PutLittleEndian(archive, offset, value, width);
    return archive;
}

// The zlib CRC-32 of the bytes, started from 0; the size is cast to uInt, which is enough for the
// short contents used here.
uint32_t Crc32Of(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Where the records of a one-member archive without comment lie.
struct Offsets {
    size_t end;        // end of central directory record
    size_t directory;  // the central directory header
};

// Needs an archive with no comment and at least 22 bytes, since `end` is taken as the last 22
// bytes. Bytes 16 to 19 of the end record hold the offset of the central directory.
Offsets OffsetsOf(const std::string& archive) {
    const size_t end = archive.size() - 22;
    return {end, static_cast<size_t>(GetLittleEndian(archive, end + 16, 4))};
}

// Repeats itself so that deflate shrinks it and the deflated and stored forms differ.
const std::string kContent = "content of the file, content of the file, content of the file";

TEST(ZipMemberTest, WrittenArchivesReadBack) {
    // Empty, short, long and compressible (300004 bytes), and just over 1 MiB of noise that does
    // not compress.
    const std::string contents[] = {"", "hello", std::string(300000, 'z') + "tail",
                                    Testing::NoiseBytes(1048576 + 3, 5)};
    for (const std::string& content : contents) {
        // The usual layout, and every field that can take a zip64 form in that form.
        for (const uint64_t zip64_from : {ZipWriteOptions{}.zip64_from, uint64_t{0}}) {
            // With zip64_from at 0 every size and offset, zero included, takes its zip64 form.
            const std::string archive = Written(content, {zip64_from});
            EXPECT_EQ(Read(archive, content.size()), content) << content.size() << " " << zip64_from;
            // One byte more than the member holds must be refused, so an exact size is required.
            EXPECT_FALSE(Read(archive, content.size() + 1)) << content.size() << " " << zip64_from;
            // "PK\x06\x06" is the zip64 end record signature; it may appear only in the all-zip64
            // layout.
            EXPECT_EQ(archive.find("PK\x06\x06") != std::string::npos, zip64_from == 0) << content.size();
        }
    }
    // The member's time is 1980-01-01 00:00:00 (DOS time 0, date 0x21), whatever the time zone.
    const std::string archive = Written("hello");
    // Bytes 10 and 11 of the local header are the DOS time, 12 and 13 the date. Read as one
    // little-endian value this is date << 16 | time: 0x0021 << 16 | 0 gives 0x00210000, since date
    // 0x21 means year 0 (1980), month 0x21 >> 5 = 1, day 1.
    EXPECT_EQ(GetLittleEndian(archive, 10, 4), 0x00210000u);
    // An incompressible file costs deflate only its stored blocks' few header bytes.
    const std::string noise = Testing::NoiseBytes(1048576, 9);
    // For 1 MiB of noise the bound is 1048576 + 4096 + 256 bytes: a 1/256 share for deflate's
    // block headers and 256 for the zip records.
    EXPECT_LT(Written(noise).size(), noise.size() + noise.size() / 256 + 256);
}

// The error text names the path that failed, passed through PathForMessage as the writer's
// messages are.
TEST(ZipMemberTest, WriteFailures) {
    TempDir dir;
    WriteFile(dir / "source", "bytes");
    EXPECT_EQ(ErrorText([&] { WriteZipMember(dir / "missing", dir / "copy.zip"); }),
              "cannot open " + PathForMessage(dir / "missing"));
    // A folder as the source also fails with "cannot open".
    EXPECT_EQ(ErrorText([&] { WriteZipMember(dir.path(), dir / "copy.zip"); }),
              "cannot open " + PathForMessage(dir.path()));
    // A source that cannot be opened leaves no archive behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "copy.zip"));
    // A missing parent folder makes the archive itself unopenable, so the error is "cannot write".
    EXPECT_EQ(ErrorText([&] { WriteZipMember(dir / "source", dir / "no/folder/copy.zip"); }),
              "cannot write " + PathForMessage(dir / "no/folder/copy.zip"));
    // A folder standing where the archive should go cannot be replaced by a file.
    std::filesystem::create_directory(dir / "folder.zip");
    EXPECT_EQ(ErrorText([&] { WriteZipMember(dir / "source", dir / "folder.zip"); }),
              "cannot write " + PathForMessage(dir / "folder.zip"));
}

// What other writers make of one file: data descriptors, zip64 fields where they are optional,
// comments, extra fields, another host's attributes.
TEST(ZipMemberTest, ReadsTheLayoutsOfOtherWriters) {
    // An extended timestamp record ("UT": flags 1, one 32-bit time), as Info-ZIP adds.
    const std::string timestamp("UT\x05\x00\x01\x00\x00\x00\x00", 9);
    struct Case {
        const char* name;
        TestZip zip;
    };
    // The second TestZip value is the archive comment and the third asks for zip64 end records, as
    // "zip64 end records" shows. Fields left unset keep MakeTestZip's defaults.
    const Case cases[] = {
        {"deflated", {{{.content = kContent}}}},
        {"stored", {{{.content = kContent, .method = 0}}}},
        {"empty deflated", {{{.content = ""}}}},
        {"empty stored", {{{.content = "", .method = 0}}}},
        {"archive comment", {{{.content = kContent}}, "made by hand"}},
        {"data descriptor", {{{.content = kContent, .descriptor = true}}}},
        {"zip64 sizes", {{{.content = kContent, .zip64 = true}}}},
        {"zip64 end records", {{{.content = kContent}}, "", true}},
        {"zip64 everywhere", {{{.content = kContent, .zip64 = true, .descriptor = true}}, "and a comment", true}},
        {"other extra fields first", {{{.content = kContent, .zip64 = true, .extra = timestamp}}}},
        {"made on DOS", {{{.content = kContent, .made_by = 0x0014, .attributes = 0x20}}}},
        {"executable", {{{.content = kContent, .attributes = 0100755u << 16}}}},
    };
    for (const Case& c : cases) {
        const std::string& content = c.zip.members[0].content;
        // The expected size is taken from each case's own content, so the empty cases expect 0.
        EXPECT_EQ(Read(MakeTestZip(c.zip), content.size()), content) << c.name;
    }
}

TEST(ZipMemberTest, RefusesMalformedArchives) {
    const uint64_t size = kContent.size();
    const std::string good = MakeTestZip({{{.content = kContent}}});
    const std::string stored = MakeTestZip({{{.content = kContent, .method = 0}}});
    // Offsets of the plain one-member archive, which the record cases below patch.
    const Offsets at = OffsetsOf(good);
    const std::string two = MakeTestZip({{{.content = kContent}, {.name = "other", .content = "x"}}});
    // A zip64 member: 20 bytes of zip64 extra in the local header, 28 in the central one.
    const std::string wide = MakeTestZip({{{.content = kContent, .zip64 = true}}});
    const Offsets wide_at = OffsetsOf(wide);
    // A central header is 46 fixed bytes, then the 7-byte name, then 4 bytes of extra id and
    // length. That reaches the zip64 data, which holds the uncompressed size at +0, the compressed
    // size at +8 and the local offset at +16.
    const size_t wide_central_extra = wide_at.directory + 46 + 7 + 4;
    // A local header is 30 fixed bytes, then the name, then 4 bytes of extra id and length; its
    // zip64 data holds the uncompressed size at +0 and the compressed size at +8.
    const size_t wide_local_extra = 30 + 7 + 4;
    // zip64 end records: the record (56 bytes), its locator (20), the end record (22).
    const std::string wide_end = MakeTestZip({{{.content = kContent}}, "", true});
    // A stored deflate block that says 65535 bytes follow, and a member of that size whose
    // compressed size (in both headers) reaches far past the archive: only the bounds keep the
    // inflater inside it.
    const std::string long_block = MakeTestZip(
        {{{.content = kContent, .data = std::string("\x01\xFF\xFF\x00\x00", 5) + kContent, .size = 65535}}});
    // Offset 18 of the local header and offset 20 of the central header both hold the compressed
    // size; both become 0xFFFF0000, far past the end of the archive.
    const std::string past_end = Patched(Patched(long_block, 18, 0xFFFF0000u, 4),
                                         OffsetsOf(long_block).directory + 20, 0xFFFF0000u, 4);
    // The archive ends with the 56-byte zip64 end record, the 20-byte locator and the 22-byte end
    // record, so the record starts 98 bytes before the end.
    const size_t record = wide_end.size() - 22 - 20 - 56;
    const size_t locator = wide_end.size() - 22 - 20;

    struct Case {
        const char* name;
        std::string archive;
        uint64_t size;
    };
    // Fields patched below: end record +8 and +10 are member counts, +12 the directory size, +16
    // its offset and +20 the comment length. Central header +28 is the name length, +34 the disk
    // and +42 the local offset. Local header +6 holds the flags, +8 the method, +14 the CRC, +22
    // the size, +26 the name length and +28 the extra length. zip64 record +4 is its size, +32 the
    // count, +40 the directory size and +48 its offset. Locator +8 is the record's offset.
    const Case cases[] = {
        // The layout of a zipped copy.
        {"no member", MakeTestZip({}), 0},
        {"two members", two, size},
        {"two members, counted as one", Patched(Patched(two, two.size() - 22 + 8, 1, 2), two.size() - 22 + 10, 1, 2),
         size},
        {"another name", MakeTestZip({{{.name = "Content", .content = kContent}}}), size},
        {"longer name", MakeTestZip({{{.name = "content.bin", .content = kContent}}}), size},
        {"name with a nul", MakeTestZip({{{.name = std::string("content\0", 8), .content = kContent}}}), size},
        {"folder by name", MakeTestZip({{{.name = "content/", .content = "", .method = 0}}}), 0},
        {"folder by DOS attribute", MakeTestZip({{{.content = "", .method = 0, .attributes = 0x10}}}), 0},
        {"folder by Unix mode", MakeTestZip({{{.content = "", .method = 0, .attributes = 040755u << 16}}}), 0},
        {"encrypted", MakeTestZip({{{.content = kContent, .flags = 0x0001}}}), size},
        {"strong encryption", MakeTestZip({{{.content = kContent, .flags = 0x0041}}}), size},
        {"encrypted in the local header only", Patched(good, 6, 0x0001, 2), size},
        {"bzip2", MakeTestZip({{{.content = kContent, .method = 12}}}), size},
        {"lzma", MakeTestZip({{{.content = kContent, .method = 14}}}), size},
        {"local header names another method", Patched(good, 8, 0, 2), size},
        {"local header names another member", Patched(good, 30, 'C', 1), size},
        // Sizes and checks.
        {"size one short", good, size - 1},
        {"size one over", good, size + 1},
        {"stored data longer than the member", MakeTestZip({{{.content = kContent, .method = 0, .data = kContent + "x"}}}),
         size},
        {"crc mismatch", MakeTestZip({{{.content = kContent, .crc = Crc32Of(kContent) ^ 1}}}), size},
        {"stored data corrupt", Patched(stored, 30 + 7 + 3, 'X', 1), size},
        {"local header with another crc", Patched(good, 14, Crc32Of(kContent) ^ 1, 4), size},
        {"local header with another size", Patched(good, 22, size + 1, 4), size},
        {"bytes after the deflate stream", MakeTestZip({{{.content = kContent, .data = RawDeflate(kContent) + "xx"}}}),
         size},
        {"deflate stream one byte short", MakeTestZip({{{.content = kContent, .data = RawDeflate(kContent.substr(1))}}}),
         size},
        {"deflate stream one byte long", MakeTestZip({{{.content = kContent, .data = RawDeflate(kContent + "!")}}}),
         size},
        {"deflate stream cut", MakeTestZip({{{.content = kContent, .data = RawDeflate(kContent).substr(0, 10)}}}), size},
        {"compressed size past the end of the archive", past_end, 65535},
        {"not deflate data", MakeTestZip({{{.content = kContent, .data = std::string(20, '\xFF')}}}), size},
        // Records and offsets.
        {"not a zip", "just some text, long enough to hold an end record", size},
        {"empty", "", size},
        {"central directory cut short", Patched(good, at.end + 12, 40, 4), size},
        {"central directory larger than the archive", Patched(good, at.end + 12, 0xFFFF0000u, 4), size},
        {"directory offset outside", Patched(good, at.end + 16, good.size() + 10, 4), size},
        {"directory offset one late", Patched(good, at.end + 16, at.directory + 1, 4), size},
        {"no central header signature", Patched(good, at.directory, 0x04034B50, 4), size},
        {"local header offset outside", Patched(good, at.directory + 42, 0xFFFFFF00u, 4), size},
        {"local header offset at the directory", Patched(good, at.directory + 42, at.directory, 4), size},
        {"local header offset one late", Patched(good, at.directory + 42, 1, 4), size},
        {"central name runs past the directory", Patched(good, at.directory + 28, 200, 2), size},
        {"local name runs into the directory", Patched(good, 26, 0xFFFF, 2), size},
        {"local extra runs into the directory", Patched(good, 28, at.directory - 37 + 1, 2), size},
        {"a member on another disk", Patched(good, at.directory + 34, 1, 2), size},
        {"comment longer than what is left", Patched(good, at.end + 20, 5, 2), size},
        {"bytes after the end record", good + "junk", size},
        // zip64 fields, where sums of offsets and sizes can wrap.
        {"zip64 compressed size wraps",
         Patched(Patched(wide, wide_central_extra + 8, 0xFFFFFFFFFFFFFFF0u, 8), wide_local_extra + 8,
                 0xFFFFFFFFFFFFFFF0u, 8),
         size},
        {"zip64 local offset wraps", Patched(wide, wide_central_extra + 16, 0xFFFFFFFFFFFFFFF8u, 8), size},
        {"zip64 uncompressed size differs locally", Patched(wide, wide_local_extra, size + 1, 8), size},
        {"zip64 field missing", Patched(wide, wide_central_extra - 4, 0x5455, 2), size},
        {"zip64 field too short", Patched(wide, wide_central_extra - 2, 8, 2), size},
        {"zip64 record's directory wraps",
         Patched(Patched(wide_end, record + 48, 0xFFFFFFFFFFFFFFECu, 8), record + 40, 100, 8), size},
        {"zip64 record's directory outside", Patched(wide_end, record + 48, wide_end.size(), 8), size},
        {"zip64 locator points outside", Patched(wide_end, locator + 8, 0xFFFFFFFFFFFFFFF8u, 8), size},
        {"zip64 locator points at itself", Patched(wide_end, locator + 8, locator, 8), size},
        {"zip64 record counts two members", Patched(wide_end, record + 32, 2, 8), size},
        {"zip64 record's size wraps", Patched(wide_end, record + 4, 0xFFFFFFFFFFFFFFFCu, 8), size},
    };
    // Every case must be refused outright; nothing is compared.
    for (const Case& c : cases) {
        EXPECT_FALSE(Read(c.archive, c.size)) << c.name;
    }
}

// Sanitized builds turn any read outside the archive into a failure here.
TEST(ZipMemberTest, CutOrFlippedArchivesNeverReadOutside) {
    // A plain archive, and one with a zip64 member and zip64 end records, so both record layouts
    // are cut and flipped.
    for (const TestZip& zip : {TestZip{{{.content = kContent}}}, TestZip{{{.content = kContent, .zip64 = true}}, "", true}}) {
        const std::string archive = MakeTestZip(zip);
        // Every strict prefix, down to the empty string, is refused, because each one loses at
        // least the last byte of the end record.
        for (size_t length = 0; length < archive.size(); ++length) {
            EXPECT_FALSE(Read(archive.substr(0, length), kContent.size())) << length;
        }
        for (size_t i = 0; i < archive.size(); ++i) {
            // Each byte is flipped in its low bit, its high bit and all eight bits.
            for (const char flip : {'\x01', '\x80', '\xFF'}) {
                std::string flipped = archive;
                flipped[i] = static_cast<char>(flipped[i] ^ flip);
                const std::optional<std::string> member = Read(flipped, kContent.size());
                // A flip in a field that does not matter (a version, the time) may still read.
                EXPECT_TRUE(!member || *member == kContent) << i;
            }
        }
    }
}

// The fuzzer's seeds are named after their defect; only the "valid..." ones read. A seed is the
// expected size in its first three bytes (little-endian, as the fuzzer reads it), then an archive.
TEST(ZipMemberTest, SeedsBehaveAsNamed) {
    // The predicate returns whether a seed reads, and the helper compares that with the seed's
    // name.
    Testing::ExpectSeedsBehaveAsNamed(Testing::SourceFolder(__FILE__) / "testdata/zip_member", [](std::string_view seed) {
        // A seed too short to hold an expected size counts as not reading.
        if (seed.size() < 3) return false;
        // The first three bytes, read as a little-endian number, give the size the member must
        // have.
        const uint64_t expected = GetLittleEndian(std::string(seed.substr(0, 3)), 0, 3);
        return Read(std::string(seed.substr(3)), expected).has_value();
    });
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Tests compressed copies: index texts, copy paths, whole-file reads and writes, and packing and
 * unpacking of both kinds. MakeZip and StoredXpressBuffer build copies byte by byte, apart from
 * the packer, so the reader also meets layouts the packer never writes. Each refusal case first
 * writes an old target. It then checks that UnpackCopy returned false and left no file, since
 * UnpackCopy removes the target before it tries. Random content comes from fixed seeds, so every
 * run sees the same bytes.
 */
#include "formats/packed_copies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "Testing/error_text.h"
#include "Testing/source_path.h"
#include "Testing/temp_dir.h"
#include "core/file_system_error.h"
#include "core/text.h"
#include "formats/file_hash.h"
#include "formats/sha256.h"
#include "formats/zip_test_archive.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// A byte view over the string's own storage, not a copy. It stays valid only while that string
// lives, which holds for the literals and locals passed here.
std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A fixed seed gives the same bytes on every run, so a failing case repeats; each byte is the low
// 8 bits of one draw. Such bytes barely compress, so their copies come out about as large as the
// source or larger.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// Methods and encryption of a hand-made archive's members, by their numbers in the zip format.
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kBzip2 = 12;
enum class Encryption { none, traditional, aes256 };

// One member of a hand-made archive.
struct Member {
    std::string name;
    std::string content;
    uint16_t method = kDeflated;
    Encryption encryption = Encryption::none;
};

// An archive built field by field, so tests can build layouts the packer never makes. A name
// ending in '/' is a folder; an encrypted member carries the encryption flag (and, for AES, the
// AES method and extra field) over its plain bytes: the reader must refuse it before reading them.
std::string MakeZip(const std::vector<Member>& members) {
    Testing::TestZip zip;
    for (const Member& member : members) {
        Testing::TestZipMember entry{.name = member.name, .content = member.content, .method = member.method};
        if (member.name.ends_with('/')) {
            entry.content.clear();
            entry.method = kStored;
            // A folder member has no content and is stored. Its external attributes hold a Unix
            // directory mode in the high 16 bits and the DOS directory bit (0x10) in the low ones.
            entry.attributes = (040755u << 16) | 0x10;
        }
        if (member.encryption != Encryption::none) {
            // Bit 0 of the general-purpose flags marks the member as encrypted, while its content
            // bytes stay plain.
            entry.flags = 0x0001;
        }
        if (member.encryption == Encryption::aes256) {
            // The AES extra field: vendor version 2, "AE", strength 3 (256 bits), the real method.
            entry.extra = std::string("\x01\x99\x07\x00\x02\x00" "AE" "\x03", 9) + static_cast<char>(member.method) + '\0';
            entry.method = 99;
        }
        zip.members.push_back(entry);
    }
    return Testing::MakeTestZip(zip);
}

using Testing::ErrorText;

TEST(CopyKindTest, IndexNamesAndCopyPaths) {
    EXPECT_EQ(TraitsOf(CopyKind::zipped).index_file, "zipped.txt");
    EXPECT_EQ(TraitsOf(CopyKind::packed).index_file, "packed.txt");
    EXPECT_EQ(TraitsOf(CopyKind::zipped).part_suffix, ".zip.part");
    EXPECT_EQ(TraitsOf(CopyKind::packed).part_suffix, ".xpress.part");
    // CopyPath only concatenates folder, path and extension, so the file's own subfolders stay
    // beneath the kind's folder.
    EXPECT_EQ(CopyPath(CopyKind::zipped, "data/big.bin"), "zipped/data/big.bin.zip");
    EXPECT_EQ(CopyPath(CopyKind::packed, "data/big.bin"), "packed/data/big.bin.xpress");
    for (CopyKind kind : {CopyKind::zipped, CopyKind::packed}) {
        EXPECT_EQ(TraitsOf(kind).index_header.size(), 13u);
    }
}

TEST(CopyIndexTest, HeadersAndBodies) {
    const std::vector<ManifestEntry> entries{{"a.bin", 10, std::string(64, 'c')}, {"b/c", 0, std::string(64, 'd')}};
    for (CopyKind kind : {CopyKind::zipped, CopyKind::packed}) {
        const CopyKind other = kind == CopyKind::zipped ? CopyKind::packed : CopyKind::zipped;
        const std::string header(TraitsOf(kind).index_header);
        // A header alone parses to an empty list, just as the manifest header alone does.
        EXPECT_EQ(ParseCopyIndex(kind, header), std::vector<ManifestEntry>{});
        const std::string text = WriteCopyIndex(kind, entries);
        EXPECT_TRUE(text.starts_with(header));
        EXPECT_EQ(text.substr(header.size()), WriteManifest(entries).substr(kManifestHeader.size()));
        EXPECT_EQ(ParseCopyIndex(kind, text), entries);
        // Only the kind's own header is accepted: the other kind's header, a manifest header, the
        // header cut before its LF and a blank line after it all fail. An unsafe path in the body
        // fails through the manifest rules that ParseCopyIndex reuses.
        EXPECT_FALSE(ParseCopyIndex(other, text));
        EXPECT_FALSE(ParseCopyIndex(kind, WriteManifest(entries)));
        EXPECT_FALSE(ParseCopyIndex(kind, header.substr(0, 12)));
        EXPECT_FALSE(ParseCopyIndex(kind, header + "\n"));
        EXPECT_FALSE(ParseCopyIndex(kind, header + std::string(64, 'c') + "\t1\t../x\n"));
    }
}

// The fuzzer's seeds are named after their defect; "zipped_..."/"packed_..." seeds with "valid"
// or "header_only" in their name parse under that kind only.
TEST(CopyIndexTest, SeedFixtures) {
    const auto folder = Testing::SourceFolder(__FILE__) / "testdata/copy_index";
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        const std::string name = file.path().filename().string();
        const std::string text = ReadFile(file.path());
        // Whether a seed should parse comes from its name alone. Since the two headers differ, a
        // good seed parses under exactly one kind.
        const bool good = name.find("valid") != std::string::npos || name.find("header_only") != std::string::npos;
        EXPECT_EQ(ParseCopyIndex(CopyKind::zipped, text).has_value(), good && name.starts_with("zipped_")) << name;
        EXPECT_EQ(ParseCopyIndex(CopyKind::packed, text).has_value(), good && name.starts_with("packed_")) << name;
    }
}

TEST(WholeFileTest, ReadAndWrite) {
    TempDir dir;
    const std::string content = RandomBytes(100000, 1);
    const auto target = dir / "new/folders/file.bin";
    WriteWholeFile(target, Bytes(content));
    EXPECT_EQ(ReadFile(target), content);
    // ReadWholeFile sizes its buffer from the file and then fills it exactly, so the 100000 bytes
    // written must come back byte for byte.
    EXPECT_EQ(ReadWholeFile(target), std::vector<uint8_t>(content.begin(), content.end()));
    // Replacing truncates.
    WriteWholeFile(target, Bytes("short"));
    EXPECT_EQ(ReadFile(target), "short");
    // An empty file reads as an empty vector, because the read loop never runs for zero bytes.
    WriteWholeFile(dir / "empty", {});
    EXPECT_TRUE(ReadWholeFile(dir / "empty").empty());
}

TEST(WholeFileTest, Failures) {
    TempDir dir;
    WriteFile(dir / "plain", "x");
    EXPECT_EQ(ErrorText([&] { (void)ReadWholeFile(dir / "missing"); }),
              "cannot open " + PathForMessage(dir / "missing"));
    // A folder fails at open already, with the same "cannot open" text as a missing file.
    EXPECT_EQ(ErrorText([&] { (void)ReadWholeFile(dir.path()); }), "cannot open " + PathForMessage(dir.path()));
    // Writing over a folder fails when the stream opens, which gives "cannot write".
    EXPECT_EQ(ErrorText([&] { WriteWholeFile(dir.path(), Bytes("x")); }), "cannot write " + PathForMessage(dir.path()));
    // A file stands where a folder must be created.
    try {
        // "plain" is a file, so creating "plain/sub" fails. The error names that parent folder,
        // not the file being written.
        WriteWholeFile(dir / "plain/sub/file", Bytes("x"));
        ADD_FAILURE();
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(std::string(error.what()), "create_directories: Not a directory: \"" +
                                                 PathForMessage(dir / "plain/sub") + "\"");
        EXPECT_EQ(error.path1(), dir / "plain/sub");
    }
}

TEST(WholeFileTest, WriteFileIfHashWritesOnlyMatchingBytes) {
    TempDir dir;
    const std::string digest = Sha256Digest("payload");
    // One changed byte ("D" for "d") changes the digest, so nothing is written.
    EXPECT_FALSE(WriteFileIfHash(dir / "f", Bytes("payloaD"), digest));
    EXPECT_FALSE(std::filesystem::exists(dir / "f"));
    std::string upper = digest;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The digest comparison is exact bytes, so the same digest in uppercase hex is refused.
    EXPECT_FALSE(WriteFileIfHash(dir / "f", Bytes("payload"), upper));
    EXPECT_TRUE(WriteFileIfHash(dir / "f", Bytes("payload"), digest));
    EXPECT_EQ(ReadFile(dir / "f"), "payload");
}

TEST(ZippedCopyTest, PackAndUnpackRoundTrip) {
    TempDir dir;
    // The contents are empty, short, highly repetitive, and random above 2 MiB, so both tiny and
    // multi-megabyte archives must round-trip.
    const std::string contents[] = {"", "hello", std::string(300000, 'z') + "tail", RandomBytes(2 * 1048576 + 3, 7)};
    for (const std::string& content : contents) {
        WriteFile(dir / "source", content);
        const ManifestEntry entry = PackFile(CopyKind::zipped, dir / "source", dir / "copies/x.zip", "data/x.bin");
        EXPECT_EQ(entry.path, "data/x.bin");
        EXPECT_EQ(entry.size, std::filesystem::file_size(dir / "copies/x.zip"));
        EXPECT_EQ(entry.sha256, HashFile(dir / "copies/x.zip"));

        const auto target = dir / "out/deep/x.bin";
        // The target lies in folders that do not exist yet; writing it creates them.
        ASSERT_TRUE(UnpackCopy(CopyKind::zipped, dir / "copies/x.zip", target, content.size(), Sha256Digest(content)))
            << content.size();
        EXPECT_EQ(ReadFile(target), content);
        // The output folder is removed so that the next content starts from nothing.
        std::filesystem::remove_all(dir / "out");
    }
}

TEST(ZippedCopyTest, ArchivesAreReproducible) {
    TempDir dir;
    WriteFile(dir / "source", "the same bytes give the same archive");
    const ManifestEntry first = PackFile(CopyKind::zipped, dir / "source", dir / "one.zip", "f");
    const ManifestEntry second = PackFile(CopyKind::zipped, dir / "source", dir / "two.zip", "f");
    // Equal entries mean equal copy size and digest, which the byte comparison below confirms.
    EXPECT_EQ(first, second);
    EXPECT_EQ(ReadFile(dir / "one.zip"), ReadFile(dir / "two.zip"));
}

TEST(ZippedCopyTest, StoredMemberIsAccepted) {
    TempDir dir;
    const std::string content = "stored, not deflated";
    // A member stored without compression must unpack just as a deflated one does.
    WriteFile(dir / "copy.zip", MakeZip({{"content", content, kStored}}));
    EXPECT_TRUE(UnpackCopy(CopyKind::zipped, dir / "copy.zip", dir / "t", content.size(), Sha256Digest(content)));
    EXPECT_EQ(ReadFile(dir / "t"), content);
}

TEST(ZippedCopyTest, RefusedLayoutsLeaveNoTarget) {
    TempDir dir;
    const std::string content = "content of the file, content of the file";
    const std::string digest = Sha256Digest(content);
    std::string corrupt_crc = MakeZip({{"content", content, kStored}});
    // The content is stored raw, so the first "file" found lies in it, since the member name
    // "content" holds no "file". Flipping one bit there leaves every size intact, so only the CRC
    // check can notice.
    corrupt_crc[corrupt_crc.find("file")] ^= 0x01;
    const std::string good = MakeZip({{"content", content}});

    struct Case {
        const char* name;
        std::string archive;
        uint64_t size;
        std::string digest;
    };
    // These cases expect the member to be the only one and named exactly "content": a second
    // member, a change of case or an added suffix is refused. In the in-memory limit case,
    // UnpackZipped reads the good archive but refuses it by expected size before decompressing.
    std::vector<Case> cases = {
        {"two members", MakeZip({{"content", content}, {"other", "x"}}), content.size(), digest},
        {"another name", MakeZip({{"Content", content}}), content.size(), digest},
        {"longer name", MakeZip({{"content.bin", content}}), content.size(), digest},
        {"folder", MakeZip({{"content/", ""}}), 0, Sha256Digest("")},
        {"size one short", good, content.size() - 1, digest},
        {"size one over", good, content.size() + 1, digest},
        {"other digest", good, content.size(), Sha256Digest("something else")},
        {"crc mismatch", corrupt_crc, content.size(), digest},
        {"truncated", good.substr(0, good.size() - 10), content.size(), digest},
        {"not a zip", "just some text", content.size(), digest},
        {"empty file", "", content.size(), digest},
        {"above the in-memory limit", good, kMaxUnpackedSize + 1, digest},
    };
    // Each of these three archives is otherwise well-formed, so it fails only because of its
    // method or its encryption.
    cases.push_back({"bzip2 method", MakeZip({{"content", content, kBzip2}}), content.size(), digest});
    cases.push_back({"encrypted", MakeZip({{"content", content, kStored, Encryption::traditional}}), content.size(),
                     digest});
    cases.push_back({"aes encrypted", MakeZip({{"content", content, kDeflated, Encryption::aes256}}),
                     content.size(), digest});
    for (const Case& c : cases) {
        WriteFile(dir / "copy.zip", c.archive);
        // The old target is rewritten each round, so the check below proves UnpackCopy removed it
        // even though it returned false.
        WriteFile(dir / "target", "an older file");
        EXPECT_FALSE(UnpackCopy(CopyKind::zipped, dir / "copy.zip", dir / "target", c.size, c.digest)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "target")) << c.name;
    }
}

TEST(ZippedCopyTest, MissingCopyRaisesAndStillRemovesTarget) {
    TempDir dir;
    WriteFile(dir / "target", "old");
    // UnpackCopy removes the target before opening the copy, so the target is gone even though the
    // call raised.
    EXPECT_EQ(ErrorText([&] { (void)UnpackCopy(CopyKind::zipped, dir / "none.zip", dir / "target", 1, ""); }),
              "cannot open " + PathForMessage(dir / "none.zip"));
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

// A buffer-mode XPRESS Huffman stream holding `content` as one stored chunk, as Windows writes
// inputs that do not shrink. Built by hand so these tests do not depend on the compressor.
uint32_t Crc32(std::string_view bytes) {
    // This is the reflected CRC-32 with polynomial 0xEDB88320 and inversion at the start and end.
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string StoredXpressBuffer(std::string_view content) {
    // The buffer is a 24-byte header of little-endian fields written by put, then a 4-byte
    // little-endian chunk length equal to the content size, then the content itself.
    std::string header(24, '\0');
    const auto put = [&header](size_t offset, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            header[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    put(0, 0xC0E5510Au, 4);
    put(4, 0x18, 2);
    header[7] = 4;
    // Both 8-byte fields are set to the content's length.
    put(8, content.size(), 8);
    put(16, content.size(), 8);
    // Byte 6 is the low byte of the CRC-32 of the other 23 header bytes. It must be computed last,
    // after every other field is set.
    header[6] = static_cast<char>(Crc32(header.substr(0, 6) + header.substr(7)) & 0xFF);
    std::string chunk_length(4, '\0');
    for (size_t i = 0; i < 4; ++i) {
        chunk_length[i] = static_cast<char>((content.size() >> (8 * i)) & 0xFF);
    }
    return header + chunk_length + std::string(content);
}

TEST(PackedCopyTest, PackAndUnpackRoundTrip) {
    TempDir dir;
    // The contents include one byte and random bytes just over 1 MiB. The random bytes barely
    // compress, so their copy can come out larger than the source and still has to fit the 1 MiB
    // headroom that PackStreaming allows.
    const std::string contents[] = {"", "x", std::string(200000, 'q') + "end", RandomBytes(1048576 + 17, 3)};
    for (const std::string& content : contents) {
        WriteFile(dir / "source", content);
        const ManifestEntry entry = PackFile(CopyKind::packed, dir / "source", dir / "copies/x.xpress", "x");
        EXPECT_EQ(entry.size, std::filesystem::file_size(dir / "copies/x.xpress"));
        EXPECT_EQ(entry.sha256, HashFile(dir / "copies/x.xpress"));
        // "out/x" is reused each round, which works because UnpackCopy removes it first.
        ASSERT_TRUE(UnpackCopy(CopyKind::packed, dir / "copies/x.xpress", dir / "out/x", content.size(),
                               Sha256Digest(content)))
            << content.size();
        EXPECT_EQ(ReadFile(dir / "out/x"), content);
    }
}

TEST(PackedCopyTest, UnpacksAStoredChunk) {
    TempDir dir;
    const std::string content = "a chunk that Windows stored as it was";
    WriteFile(dir / "copy.xpress", StoredXpressBuffer(content));
    const auto target = dir / "new/folders/file";
    // The parent folders of the target do not exist yet and must be created by the write.
    ASSERT_TRUE(UnpackCopy(CopyKind::packed, dir / "copy.xpress", target, content.size(), Sha256Digest(content)));
    EXPECT_EQ(ReadFile(target), content);
}

TEST(PackedCopyTest, RefusedCopiesLeaveNoTarget) {
    TempDir dir;
    const std::string content = "exactly what the manifest names";
    const std::string digest = Sha256Digest(content);
    std::string bad_check = StoredXpressBuffer(content);
    // Flipping one bit of byte 6 breaks the header check while the content stays intact.
    bad_check[6] ^= 0x01;
    struct Case {
        const char* name;
        std::string copy;
        uint64_t size;
        std::string digest;
    };
    // The content is 31 bytes, so UnpackPacked gives it a 32-byte buffer. The 32-byte stream of
    // the first case fills that buffer and unpacks to 32, not 31, so it is refused rather than cut
    // short. Cutting to 40 bytes keeps the 24-byte header, the 4-byte length and only 12 of the 31
    // content bytes.
    const Case cases[] = {
        {"one byte more than expected", StoredXpressBuffer(content + "!"), content.size(), digest},
        {"one byte less than expected", StoredXpressBuffer(content.substr(1)), content.size(), digest},
        {"other digest", StoredXpressBuffer(content), content.size(), Sha256Digest("other")},
        {"bad check byte", bad_check, content.size(), digest},
        {"truncated", StoredXpressBuffer(content).substr(0, 40), content.size(), digest},
        {"not a packed copy", MakeZip({{"content", content}}), content.size(), digest},
        {"empty file", "", content.size(), digest},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "copy.xpress", c.copy);
        WriteFile(dir / "target", "an older file");
        EXPECT_FALSE(UnpackCopy(CopyKind::packed, dir / "copy.xpress", dir / "target", c.size, c.digest)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "target")) << c.name;
    }
}

TEST(PackedCopyTest, AboveTheInMemoryLimitIsRefusedWithoutReadingTheCopy) {
    TempDir dir;
    WriteFile(dir / "target", "old");
    // The copy does not even exist: the size alone decides.
    EXPECT_FALSE(UnpackCopy(CopyKind::packed, dir / "none.xpress", dir / "target", kMaxUnpackedSize + 1, ""));
    // UnpackCopy removes the target before the size test, so even this early refusal leaves no
    // target.
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
    // With a small expected size, the same missing copy raises "cannot open". That shows the size
    // test alone returned false above, without touching the copy.
    EXPECT_EQ(ErrorText([&] { (void)UnpackCopy(CopyKind::packed, dir / "none.xpress", dir / "target", 5, ""); }),
              "cannot open " + PathForMessage(dir / "none.xpress"));
}

}  // namespace
}  // namespace Tav::Launcher

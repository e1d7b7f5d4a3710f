// Zipped copies: packing and unpacking through the zip archive layer.
#include "patching/zip_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <random>
#include <stdexcept>
#include <string>

#include "Testing/source_path.h"
#include "Testing/error_text.h"
#include "Testing/temp_dir.h"
#include "core/text.h"
#include "http/file_system_error.h"
#include "patching/file_hash.h"
#include "patching/packed_copies.h"
#include "patching/sha256.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// The same seed always gives the same bytes, so a failing case repeats exactly; random bytes
// barely compress, unlike the repeated letters of the other contents.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// One member of a hand-made archive.
struct Member {
    std::string name;
    std::string content;
    // By default a member is deflated and not encrypted; tests set store, bzip2 or an encryption
    // method to build layouts the unpacker must refuse.
    int32_t method = ZIP_CM_DEFLATE;
    uint16_t encryption = ZIP_EM_NONE;
};

// An archive made with libzip directly, so tests can build layouts the packer never makes.
std::string MakeZip(const std::vector<Member>& members) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("test zip: open");
    }
    // zip_close frees the archive and with it its source; this extra reference keeps the buffer
    // alive so the finished bytes can be read after the close, and the zip_source_free below drops
    // it.
    zip_source_keep(buffer);
    for (const Member& member : members) {
        // The content is not copied (freep is 0), so `members` must stay alive until zip_close
        // reads it.
        zip_source_t* data = zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
        // Names ending in '/' become folder entries, which take no data source, so the source made
        // for them is freed right after.
        const zip_int64_t index = member.name.ends_with('/') ? zip_dir_add(archive, member.name.c_str(), 0)
                                                             : zip_file_add(archive, member.name.c_str(), data, 0);
        if (member.name.ends_with('/')) {
            zip_source_free(data);
        }
        if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), member.method, 0) != 0) {
            throw std::runtime_error("test zip: add");
        }
        // The password is arbitrary: the cases only need a member that is encrypted.
        if (member.encryption != ZIP_EM_NONE &&
            zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), member.encryption, "secret") != 0) {
            throw std::runtime_error("test zip: encrypt");
        }
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error("test zip: close");
    }
    // After the close the buffer holds the whole archive; its stat gives the size of the string,
    // and one read fills it.
    zip_stat_t stat;
    zip_source_stat(buffer, &stat);
    std::string bytes(stat.size, '\0');
    zip_source_open(buffer);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

using Testing::ErrorText;

// Contents span empty, short, a long compressible run and just over 2 MiB of random bytes; each
// time the entry must describe the archive file (its size and digest), not the content.
TEST(ZippedCopyTest, PackAndUnpackRoundTrip) {
    TempDir dir;
    const std::string contents[] = {"", "hello", std::string(300000, 'z') + "tail", RandomBytes(2 * 1048576 + 3, 7)};
    for (const std::string& content : contents) {
        WriteFile(dir / "source", content);
        const ManifestEntry entry = PackFile(CopyKind::zipped, dir / "source", dir / "copies/x.zip", "data/x.bin");
        EXPECT_EQ(entry.path, "data/x.bin");
        EXPECT_EQ(entry.size, std::filesystem::file_size(dir / "copies/x.zip"));
        EXPECT_EQ(entry.sha256, HashFile(dir / "copies/x.zip"));

        // The target's folders do not exist yet, and they are removed after each round, so every
        // round requires UnpackCopy to create them.
        const auto target = dir / "out/deep/x.bin";
        ASSERT_TRUE(UnpackCopy(CopyKind::zipped, dir / "copies/x.zip", target, content.size(), Sha256Digest(content)))
            << content.size();
        EXPECT_EQ(ReadFile(target), content);
        std::filesystem::remove_all(dir / "out");
    }
}

// Two packings of one file must give equal entries and byte-identical archives, which rests on the
// member's fixed time.
TEST(ZippedCopyTest, ArchivesAreReproducible) {
    TempDir dir;
    WriteFile(dir / "source", "the same bytes give the same archive");
    const ManifestEntry first = PackFile(CopyKind::zipped, dir / "source", dir / "one.zip", "f");
    const ManifestEntry second = PackFile(CopyKind::zipped, dir / "source", dir / "two.zip", "f");
    EXPECT_EQ(first, second);
    EXPECT_EQ(ReadFile(dir / "one.zip"), ReadFile(dir / "two.zip"));
}

TEST(ZippedCopyTest, StoredMemberIsAccepted) {
    TempDir dir;
    const std::string content = "stored, not deflated";
    WriteFile(dir / "copy.zip", MakeZip({{"content", content, ZIP_CM_STORE}}));
    EXPECT_TRUE(UnpackCopy(CopyKind::zipped, dir / "copy.zip", dir / "t", content.size(), Sha256Digest(content)));
    EXPECT_EQ(ReadFile(dir / "t"), content);
}

TEST(ZippedCopyTest, RefusedLayoutsLeaveNoTarget) {
    TempDir dir;
    const std::string content = "content of the file, content of the file";
    const std::string digest = Sha256Digest(content);
    // The member is stored, so the first "file" lies in its raw data; flipping one bit there keeps
    // a valid layout and size but a wrong CRC-32, caught only by the read past the member's end.
    std::string corrupt_crc = MakeZip({{"content", content, ZIP_CM_STORE}});
    corrupt_crc[corrupt_crc.find("file")] ^= 0x01;
    const std::string good = MakeZip({{"content", content}});

    struct Case {
        const char* name;
        std::string archive;
        uint64_t size;
        std::string digest;
    };
    // Each case changes one thing from a good archive or request: member count, name, kind, size,
    // digest, integrity, or the limit on unpacked size.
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
    // Methods this libzip build cannot write are left out rather than failing the test.
    if (zip_compression_method_supported(ZIP_CM_BZIP2, 1) != 0) {
        cases.push_back({"bzip2 method", MakeZip({{"content", content, ZIP_CM_BZIP2}}), content.size(), digest});
    }
    if (zip_encryption_method_supported(ZIP_EM_TRAD_PKWARE, 1) != 0) {
        cases.push_back({"encrypted", MakeZip({{"content", content, ZIP_CM_STORE, ZIP_EM_TRAD_PKWARE}}),
                         content.size(), digest});
    }
    if (zip_encryption_method_supported(ZIP_EM_AES_256, 1) != 0) {
        cases.push_back({"aes encrypted", MakeZip({{"content", content, ZIP_CM_DEFLATE, ZIP_EM_AES_256}}),
                         content.size(), digest});
    }
    for (const Case& c : cases) {
        WriteFile(dir / "copy.zip", c.archive);
        // An older target is written before each case so the check below proves a refusal removes
        // it, not merely that it was never made.
        WriteFile(dir / "target", "an older file");
        EXPECT_FALSE(UnpackCopy(CopyKind::zipped, dir / "copy.zip", dir / "target", c.size, c.digest)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "target")) << c.name;
    }
}

// A missing copy raises instead of returning false, yet the older target must be gone all the
// same.
TEST(ZippedCopyTest, MissingCopyRaisesAndStillRemovesTarget) {
    TempDir dir;
    WriteFile(dir / "target", "old");
    EXPECT_EQ(ErrorText([&] { (void)UnpackCopy(CopyKind::zipped, dir / "none.zip", dir / "target", 1, ""); }),
              "cannot open " + PathForMessage(dir / "none.zip"));
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

}  // namespace
}  // namespace Tav::Launcher

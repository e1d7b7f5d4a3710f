/*
 * Tests ReadPeVersion on PE files that MakeTestPe builds in memory. The first test checks which
 * version each well-formed resource yields. The second checks that any single damage to a good
 * file gives nothing. A seed corpus goes through the same reader, and the last test covers the PE
 * image helpers that map section addresses to file bytes, on a whole file and on one cut short.
 */
#include "selfupdate/pe_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Testing/seed_corpus.h"
#include "Testing/source_path.h"
#include "Testing/test_pe_file.h"
#include "selfupdate/pe_image.h"

namespace Tav::Launcher {
namespace {

using Testing::MakeTestPe;
using Testing::TestPeOptions;
using Testing::TestVersionResource;

// Writes `value` little-endian into `width` bytes at `offset`: Put(b, 0x3C, 0xFFFFFFF0, 4) stores
// F0 FF FF FF. The string must already hold offset + width bytes, since operator[] does not grow
// it.
void Put(std::string& bytes, size_t offset, uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST(PeVersionTest, TheStringWinsOnlyWhereItAgreesWithTheFixedVersion) {
    const struct {
        const char* what;
        TestPeOptions options;
        BuildVersion expected;
    } cases[] = {
        {"PE32+", {}, {1, 0, 0, 2}},
        {"PE32", {false, TestVersionResource{}}, {1, 0, 0, 2}},
        // 70000 cut to 16 bits is 4464: only the string holds the whole build number.
        {"build above 65535", {true, TestVersionResource{{1, 0, 0, 4464}, "1, 0, 0, 70000"}}, {1, 0, 0, 70000}},
        {"string disagrees", {true, TestVersionResource{{1, 0, 0, 4464}, "1.0.0.5"}}, {1, 0, 0, 4464}},
        {"string with a suffix", {true, TestVersionResource{{19, 10, 0, 2}, "19.10.0.2 (release)"}}, {19, 10, 0, 2}},
        {"string not a version", {true, TestVersionResource{{2, 3, 4, 5}, "v2.3.4.5"}}, {2, 3, 4, 5}},
        {"no strings", {true, TestVersionResource{{2, 3, 4, 5}, std::nullopt}}, {2, 3, 4, 5}},
        {"another translation", {true, TestVersionResource{{1, 0, 0, 4464}, "1.0.0.70000", 0x0407, 0x04E4}},
         {1, 0, 0, 70000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadPeVersion(MakeTestPe(c.options)), c.expected) << c.what;
    }
}

// The untouched file must read first, so each later failure comes from its own damage and not from
// a broken base.
TEST(PeVersionTest, AMissingCutOrMalformedResourceGivesNothing) {
    const std::string good = MakeTestPe();
    ASSERT_TRUE(ReadPeVersion(good));
    // These are the file offsets of the resource section and of the version block; the damage
    // lambdas capture them and write relative to them.
    const size_t resources = Testing::kTestPeResourceOffset;
    const size_t root = Testing::kTestPeVersionOffset;
    const struct {
        const char* what;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"no resource section", [](std::string& bytes) { bytes = MakeTestPe({true, std::nullopt}); }},
        {"not PE", [](std::string& bytes) { bytes.replace(0, 4, "\x7f" "ELF"); }},
        {"header pointer past the end", [](std::string& bytes) { Put(bytes, 0x3C, 0xFFFFFFF0, 4); }},
        {"unknown optional header", [](std::string& bytes) { Put(bytes, 0x98, 0x30B, 2); }},
        {"section table past the end", [](std::string& bytes) { Put(bytes, 0x86, 0xFFFF, 2); }},
        {"cut inside the version block", [&](std::string& bytes) { bytes.resize(root + 0x40); }},
        {"resource past its section", [&](std::string& bytes) { Put(bytes, resources + 0x4C, 0x10000, 4); }},
        {"resource address wraps", [&](std::string& bytes) { Put(bytes, resources + 0x48, 0xFFFFFFF0, 4); }},
        {"version type is no table", [&](std::string& bytes) { Put(bytes, resources + 0x14, 0x18, 4); }},
        {"language table is a loop", [&](std::string& bytes) { Put(bytes, resources + 0x44, 0x80000030, 4); }},
        {"named entries past the section", [&](std::string& bytes) { Put(bytes, resources + 0x0C, 0xFFFF, 2); }},
        {"version under another name", [&](std::string& bytes) { Put(bytes, resources + 0x28, 2, 4); }},
        {"block longer than the resource", [&](std::string& bytes) { Put(bytes, root, 0xFFFF, 2); }},
        {"block shorter than its header", [&](std::string& bytes) { Put(bytes, root, 4, 2); }},
        {"fixed information too short", [&](std::string& bytes) { Put(bytes, root + 2, 51, 2); }},
        {"another root key", [&](std::string& bytes) { Put(bytes, root + 6, 'X', 2); }},
        {"root key without its end", [&](std::string& bytes) { Put(bytes, root, 0x24, 2); }},
    };
    // Each case gets a fresh copy of the good file, so damages never add up.
    for (const auto& c : cases) {
        std::string bytes = good;
        c.damage(bytes);
        EXPECT_FALSE(ReadPeVersion(bytes)) << c.what;
    }
}

// Each file under testdata/pe_file goes through ReadPeVersion, reduced to whether a version came
// out, for the helper to check against the file's name.
TEST(PeVersionTest, SeedsBehaveAsNamed) {
    Testing::ExpectSeedsBehaveAsNamed(Testing::SourceFolder(__FILE__) / "testdata/pe_file",
                                      [](std::string_view bytes) { return ReadPeVersion(bytes).has_value(); });
}

TEST(PeImageTest, AddressesMapOnlyIntoSectionDataInsideTheFile) {
    const std::string bytes = MakeTestPe();
    const auto image = ParsePeImage(bytes);
    ASSERT_TRUE(image);
    EXPECT_TRUE(PeSectionsComplete(*image, bytes));
    // Both offsets count from 0x98, where this file's optional header begins: the checksum is 64
    // bytes in, and the certificate entry is the fifth 8-byte data directory after 112 bytes.
    EXPECT_EQ(image->checksumOffset, 0x98u + 64);
    EXPECT_EQ(image->certificateEntryOffset, 0x98u + 112 + 4 * 8);
    EXPECT_EQ(PeBytesAt(*image, bytes, 0x1000, 3), std::string_view(bytes).substr(Testing::kTestPeCodeOffset, 3));
    // The code section is 3 bytes long in the image, whatever its padding in the file.
    EXPECT_FALSE(PeBytesAt(*image, bytes, 0x1000, 4));
    // 0xFFF is the byte just before the code section at 0x1000, so no section maps it.
    EXPECT_FALSE(PeBytesAt(*image, bytes, 0xFFF, 1));
    EXPECT_FALSE(PeBytesFrom(*image, bytes, 0xFFFFFFFF));

    // Keeping 8 bytes of the resource section leaves a file that still parses but lacks section
    // data. PeBytesFrom at the resource address 0x2000 then gives only those 8 bytes.
    const std::string cut = bytes.substr(0, Testing::kTestPeResourceOffset + 8);
    const auto cutImage = ParsePeImage(cut);
    ASSERT_TRUE(cutImage);
    EXPECT_FALSE(PeSectionsComplete(*cutImage, cut));
    EXPECT_EQ(PeBytesFrom(*cutImage, cut, 0x2000)->size(), 8u);
}

}  // namespace
}  // namespace Tav::Launcher

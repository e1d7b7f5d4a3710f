/*
 * Tests ReadRegularFile on entries every system can hold, and RegularFile's positioned reads. A
 * table of paths in a temporary folder is read with a bound of 100 bytes, checking the error and
 * the text together. Then one opened file is read at several offsets, including after its path is
 * renamed away and replaced by a folder.
 */
#include "core/regular_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Testing/temp_dir.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Error = RegularFileText::Error;
using Testing::TempDir;
using Testing::WriteFile;

// The kinds every system has, read through the one reader; the platform tests add pipes and
// devices.
TEST(ReadRegularFileTest, ReadsRegularFilesAndNamesWhatElseIsThere) {
    TempDir dir;
    WriteFile(dir / "text", "required=1.2.3.4\n");
    WriteFile(dir / "empty", "");
    WriteFile(dir / "limit", std::string(100, 'x'));
    WriteFile(dir / "over", std::string(101, 'x'));
    // A file one folder deep whose names hold escaped non-ASCII bytes; the table reads it back by
    // the same names joined with a slash.
    WriteFile(dir.path() / PathFromUtf8("Spiele \xC3\x98") / PathFromUtf8("r\xC3\xA9sum\xC3\xA9.txt"), "\xC3\xA4");
    fs::create_directory(dir / "folder");

    struct Case {
        fs::path name;
        Error error;
        std::optional<std::string> text;
    } cases[] = {
        {"text", Error::None, "required=1.2.3.4\n"},
        {"empty", Error::None, ""},
        {"limit", Error::None, std::string(100, 'x')},
        {PathFromUtf8("Spiele \xC3\x98/r\xC3\xA9sum\xC3\xA9.txt"), Error::None, "\xC3\xA4"},
        {"over", Error::TooLarge, std::nullopt},
        {"missing", Error::Missing, std::nullopt},
        {"missing/below", Error::Missing, std::nullopt},
        {"text/below", Error::Missing, std::nullopt},
        {"folder", Error::NotRegular, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(PathForMessage(c.name));
        const RegularFileText read = ReadRegularFile(dir.path() / c.name, 100);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.text, c.text);
    }
}

TEST(RegularFileTest, ReadsAtOffsetsOfTheOpenedFile) {
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    RegularFile file(dir / "f");
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(file.size(), 10u);
    char buffer[8] = {};
    // At offset 6 of 10 bytes only 4 remain, so the read of 8 stops short; at offset 10 it returns
    // 0.
    EXPECT_EQ(file.ReadAt(6, buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(file.ReadAt(10, buffer, sizeof buffer), 0u);
    // 2^63 exceeds the largest signed 64-bit offset, so ReadAt refuses it before reading anything.
    EXPECT_EQ(file.ReadAt(uint64_t{1} << 63, buffer, sizeof buffer), std::nullopt);

    // The descriptor, not the path, is read: a file swapped in after the open changes nothing.
    fs::rename(dir / "f", dir / "g");
    fs::create_directory(dir / "f");
    EXPECT_EQ(file.ReadAt(0, buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "012");

    // The old path now names a folder, so a fresh open there is not regular.
    EXPECT_EQ(RegularFile(dir / "f").status(), RegularFileStatus::NotRegular);
    EXPECT_FALSE(RegularFile(dir / "f").is_open());
    EXPECT_EQ(RegularFile(dir / "none").status(), RegularFileStatus::Missing);
}

}  // namespace
}  // namespace Tav::Launcher

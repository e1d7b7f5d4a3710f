/*
 * Checks PreallocateFile against real files: an existing empty part file under a non-ASCII name
 * grows to the asked length and reads back as zero bytes, a length of zero leaves an empty file
 * empty, and a path with no file gives a system-category error.
 */
#include "http/file_preallocation.h"

#include <gtest/gtest.h>

#include "Testing/temp_dir.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

TEST(FilePreallocationTest, GivesTheFileItsLengthInZeros) {
    TempDir dir;
    // A non-ASCII name reaches the system intact.
    const auto part = dir.path() / PathFromUtf8("Spiele \xC3\x98.part");
    WriteFile(part, "");
    ASSERT_FALSE(PreallocateFile(part, 100000));
    EXPECT_EQ(std::filesystem::file_size(part), 100000u);
    EXPECT_EQ(ReadFile(part), std::string(100000, '\0'));

    const auto empty = dir / "empty.part";
    WriteFile(empty, "");
    ASSERT_FALSE(PreallocateFile(empty, 0));
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST(FilePreallocationTest, MissingFileIsAnError) {
    TempDir dir;
    const std::error_code error = PreallocateFile(dir / "missing.part", 10);
    EXPECT_TRUE(error);
    EXPECT_EQ(error.category(), std::system_category());
    // PreallocateFile opens only an existing file, so a failed call must leave nothing behind at
    // the path.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.part"));
}

}  // namespace
}  // namespace Tav::Launcher

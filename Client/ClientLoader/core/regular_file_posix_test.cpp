#include "core/regular_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Testing/stuck_fifo.h"
#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Error = RegularFileText::Error;
using Testing::StuckFifo;
using Testing::TempDir;
using Testing::WriteFile;

// Everything that can sit where a file from outside is expected, read through the one reader.
TEST(ReadRegularFileTest, ReadsRegularFilesOnlyAndNeverBlocks) {
    TempDir dir;
    WriteFile(dir / "text", "required=1.2.3.4\n");
    WriteFile(dir / "empty", "");
    WriteFile(dir / "limit", std::string(100, 'x'));
    WriteFile(dir / "over", std::string(101, 'x'));
    fs::create_directory(dir / "folder");
    const StuckFifo fifo(dir / "fifo");
    fs::create_symlink("text", dir / "link to text");
    fs::create_symlink("/dev/null", dir / "device");
    // A regular file that reports a size of 0 and fails its first read.
    fs::create_symlink("/proc/self/mem", dir / "unreadable");

    struct Case {
        const char* name;
        Error error;
        std::optional<std::string> text;
    } cases[] = {
        {"text", Error::None, "required=1.2.3.4\n"},
        {"empty", Error::None, ""},
        {"limit", Error::None, std::string(100, 'x')},
        {"link to text", Error::None, "required=1.2.3.4\n"},
        {"over", Error::TooLarge, std::nullopt},
        {"missing", Error::Missing, std::nullopt},
        {"text/below", Error::Missing, std::nullopt},
        {"folder", Error::NotRegular, std::nullopt},
        {"fifo", Error::NotRegular, std::nullopt},
        {"device", Error::NotRegular, std::nullopt},
        {"unreadable", Error::ReadFailed, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RegularFileText read = ReadRegularFile(dir / c.name, 100);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.text, c.text);
    }
}

// The kernel's own files report a size of 0: their text is read all the same, and the bound
// holds for what is read rather than for the size reported.
TEST(ReadRegularFileTest, FilesThatReportNoSizeAreReadToTheirEnd) {
    const RegularFileText version = ReadRegularFile("/proc/version", 65536);
    ASSERT_EQ(version.error, Error::None);
    EXPECT_TRUE(version.text->starts_with("Linux version ")) << *version.text;
    EXPECT_EQ(ReadRegularFile("/proc/version", 5).error, Error::TooLarge);
}

}  // namespace
}  // namespace Tav::Launcher

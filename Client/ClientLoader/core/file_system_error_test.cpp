#include "core/file_system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "Testing/temp_dir.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

TEST(FileSystemErrorTest, TextNamesTheOperationTheErrorAndThePaths) {
    const std::error_code denied = std::make_error_code(std::errc::permission_denied);
    EXPECT_EQ(FileSystemErrorText("remove", denied, "a/b"), "remove: Permission denied: \"a/b\"");
    EXPECT_EQ(FileSystemError("rename", "a/b", PathFromUtf8("Spiele \xC3\x98/c"), denied).what(),
              std::string("rename: Permission denied: \"a/b\", \"Spiele \xC3\x98/c\""));
    // A system-category code is described by the system, whatever its number means elsewhere.
    const std::error_code system(2, std::system_category());
    EXPECT_EQ(FileSystemErrorText("open", system, "x"), "open: " + SystemErrorText(2) + ": \"x\"");
}

// The file-system library's own failures read as a sentence, not as an error number.
TEST(FileSystemErrorTest, FailuresOfTheFileSystemLibraryAreDescribed) {
    Testing::TempDir dir;
    std::error_code code;
    std::filesystem::create_directory(dir / "missing/child", code);
    ASSERT_TRUE(code);
    const std::string text = FileSystemErrorText("create_directory", code, dir / "missing/child");
    EXPECT_EQ(text.find("error " + std::to_string(code.value())), std::string::npos) << text;
    EXPECT_NE(text, "create_directory: : \"" + PathForMessage(dir / "missing/child") + "\"");
    EXPECT_TRUE(text.ends_with("/missing/child\"")) << text;
}

}  // namespace
}  // namespace Tav::Launcher

#include <gtest/gtest.h>

#include "selfupdate/release_file.h"

namespace Tav::Launcher {
namespace {

// A Windows release names an executable: ".exe" in any letter case, and more than that ending.
TEST(IsReleaseFileName, OnWindowsOnlyExecutableNamesAreReleases) {
    EXPECT_TRUE(IsReleaseFileName("LauncherApp-1.0.0.2.exe"));
    EXPECT_TRUE(IsReleaseFileName("Launcher.EXE"));
    EXPECT_TRUE(IsReleaseFileName("a.eXe"));
    EXPECT_FALSE(IsReleaseFileName("LauncherApp-1.0.0.2"));
    EXPECT_FALSE(IsReleaseFileName("LauncherApp.exe.txt"));
    EXPECT_FALSE(IsReleaseFileName(".exe"));
    EXPECT_FALSE(IsReleaseFileName("bin/LauncherApp.exe"));
}

}  // namespace
}  // namespace Tav::Launcher

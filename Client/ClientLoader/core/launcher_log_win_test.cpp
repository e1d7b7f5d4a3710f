#include "core/launcher_log.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

// The known folder of local application data is the one that Windows also names in the
// environment of every process.
TEST(LauncherDataFolderTest, DataHomeIsTheLocalAppDataKnownFolder) {
    const wchar_t* fromEnvironment = ::_wgetenv(L"LOCALAPPDATA");
    ASSERT_NE(fromEnvironment, nullptr);
    const std::filesystem::path folder = LocalAppDataFolder();
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(std::filesystem::equivalent(folder, fromEnvironment)) << folder;
    EXPECT_EQ(LauncherLogFile("qa2"), folder / "HalvoriaLauncher qa2" / "launcher.log");
}

}  // namespace
}  // namespace Tav::Launcher

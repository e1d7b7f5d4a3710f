#include "core/launcher_log.h"

#include <windows.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "Testing/temp_dir.h"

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

// Another program may hold the log open for reading and writing (a log viewer, a second launcher
// of the same site): the line still gets in, after what is there.
TEST(LauncherLogTest, LineGetsInWhileAnotherProgramHoldsTheFileOpen) {
    Testing::TempDir dir;
    const std::filesystem::path file = dir / "launcher.log";
    Testing::WriteFile(file, "earlier\r\n");
    const HANDLE other = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    LaunchLog(file)("while shared");
    ::CloseHandle(other);
    const std::string content = Testing::ReadFile(file);
    EXPECT_TRUE(content.starts_with("earlier\r\n")) << content;
    EXPECT_TRUE(content.ends_with(" while shared\r\n")) << content;
}

}  // namespace
}  // namespace Tav::Launcher

// The Windows forms of the rename and the flush that the swap uses.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "Testing/temp_dir.h"
#include "core/text.h"
#include "patching/install_build.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// A handle that lets others read and write but not delete or rename: as a running program holds
// its files.
HANDLE HoldWithoutDeleteSharing(const fs::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

TEST(PlainRenameWinTest, MovesFoldersAndReplacesFilesUnderNonAsciiNames) {
    TempDir dir;
    const fs::path game = dir.path() / PathFromUtf8("Spiele \xC3\x98/Halvoria");
    WriteFile(game / PathFromUtf8("d\xC3\xA9j\xC3\xA0.txt"), "build");
    ASSERT_FALSE(PlainRename(game, dir.path() / PathFromUtf8("Spiele \xC3\x98/Halvoria.launcher-old")));
    EXPECT_EQ(ReadFile(dir.path() / PathFromUtf8("Spiele \xC3\x98/Halvoria.launcher-old/d\xC3\xA9j\xC3\xA0.txt")),
              "build");
    EXPECT_FALSE(fs::exists(game));

    WriteFile(dir / "new.txt", "new");
    WriteFile(dir / "old.txt", "old");
    ASSERT_FALSE(PlainRename(dir / "new.txt", dir / "old.txt"));
    EXPECT_EQ(ReadFile(dir / "old.txt"), "new");

    // A folder never replaces another one: the swap's targets are always gone first.
    WriteFile(dir / "a/x", "a");
    WriteFile(dir / "b/y", "b");
    const std::error_code error = PlainRename(dir / "a", dir / "b");
    EXPECT_TRUE(error);
    EXPECT_EQ(error.category(), std::system_category());
    EXPECT_EQ(ReadFile(dir / "b/y"), "b");
}

// What a running program causes is reported as access denied, the refusal that the patcher's
// retry waits out, with the system's own error code (so its message is the system's).
TEST(PlainRenameWinTest, AFileInUseIsRefusedWithAccessDenied) {
    TempDir dir;
    WriteFile(dir / "Halvoria.exe", "game");
    const HANDLE held = HoldWithoutDeleteSharing(dir / "Halvoria.exe");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::error_code error = PlainRename(dir / "Halvoria.exe", dir / "moved.exe");
    ::CloseHandle(held);
    EXPECT_EQ(error, std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
    EXPECT_EQ(error, std::errc::permission_denied);
    EXPECT_EQ(ReadFile(dir / "Halvoria.exe"), "game");
}

TEST(FlushFileSystemWinTest, FlushesEveryFileAndPassesOverFilesInUse) {
    TempDir dir;
    const fs::path staging = dir.path() / PathFromUtf8("Spiele \xC3\x98/Halvoria.launcher-staging");
    WriteFile(staging / PathFromUtf8("data/d\xC3\xA9j\xC3\xA0.pak"), "new");
    WriteFile(staging / "Halvoria.exe", "linked from the running game");
    EXPECT_FALSE(FlushFileSystem(staging));

    // A file that a running game holds without sharing writes was taken over, not written now.
    const HANDLE held = ::CreateFileW((staging / "Halvoria.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FlushFileSystem(staging));
    ::CloseHandle(held);

    EXPECT_TRUE(FlushFileSystem(dir / "missing"));
}

}  // namespace
}  // namespace Tav::Launcher

// A held release on Windows: while it is held nobody else writes, renames or deletes it, and the
// checks read it through the handle.
#include "selfupdate/held_file.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "Testing/temp_dir.h"
#include "formats/sha256.h"
#include "selfupdate/file_version.h"
#include "selfupdate/testing/probe_path_win.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Tav::Testing::ReadFile;
using Tav::Testing::WriteFile;

TEST(HeldFileWin, NobodyElseWritesRenamesOrDeletesAHeldFileAndItsOwnRenameMovesIt) {
    const Tav::Testing::TempDir dir;
    const fs::path staged = dir / "LauncherApp.exe.new";
    WriteFile(staged, "checked bytes");
    HeldFile held(staged);

    const HANDLE writer = ::CreateFileW(staged.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    WriteFile(dir / "other.exe", "other bytes");
    EXPECT_FALSE(::MoveFileExW((dir / "other.exe").c_str(), staged.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(::MoveFileExW(staged.c_str(), (dir / "moved.exe").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(::DeleteFileW(staged.c_str()));

    // A reader that lets the file be renamed (a virus scanner) may look at it meanwhile.
    const HANDLE reader = ::CreateFileW(staged.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);

    EXPECT_EQ(held.Size(), 13u);
    EXPECT_EQ(held.ReadAll(1 << 20), "checked bytes");
    EXPECT_EQ(held.Sha256({}), Sha256Digest("checked bytes"));
    ASSERT_EQ(held.RenameTo(dir / "LauncherApp.exe"), 0);
    EXPECT_EQ(held.path(), dir / "LauncherApp.exe");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(dir / "LauncherApp.exe"));
    // It replaces a file at the new name.
    ASSERT_EQ(held.RenameTo(dir / "other.exe"), 0);
    EXPECT_FALSE(fs::exists(dir / "LauncherApp.exe"));
    {
        const HeldFile moved = std::move(held);
    }
    EXPECT_EQ(ReadFile(dir / "other.exe"), "checked bytes");
}

TEST(HeldFileWin, OnlyAFileIsHeld) {
    const Tav::Testing::TempDir dir;
    fs::create_directories(dir / "folder");
    for (const fs::path& path : {dir / "missing.exe", dir / "folder"}) {
        EXPECT_THROW(HeldFile{path}, std::runtime_error) << path.string();
    }
}

// The stamp of a held release is read from its bytes as the system's version reader reads it.
TEST(HeldFileWin, TheVersionOfAHeldFileIsTheSystemsReading) {
    const fs::path probe = Tav::Testing::BesideTestProgram(L"tav-restart-probe.exe");
    const HeldFile held(probe);
    EXPECT_EQ(ReadHeldFileVersion(held), ReadFileVersion(probe));
    EXPECT_EQ(ReadHeldFileVersion(held), (BuildVersion{1, 0, 0, 70000}));
}

}  // namespace
}  // namespace Tav::Launcher

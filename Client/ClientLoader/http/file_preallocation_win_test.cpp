#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Testing/temp_dir.h"
#include "http/file_preallocation.h"

namespace Tav::Launcher {
namespace {

// A part file is sparse where the volume has sparse files, so that a write far into it never
// makes NTFS write zeros up to there first; its length is the whole file's either way.
TEST(PreallocateFileWin, APartIsSparseWhereTheVolumeHasSparseFiles) {
    const Testing::TempDir dir;
    const std::filesystem::path part = dir / "file.part";
    Testing::WriteFile(part, "");
    ASSERT_FALSE(PreallocateFile(part, 64 * 1024 * 1024));
    EXPECT_EQ(std::filesystem::file_size(part), 64u * 1024 * 1024);

    const std::wstring root = std::filesystem::absolute(part).root_path().wstring();
    DWORD flags = 0;
    ASSERT_TRUE(::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
    const DWORD attributes = ::GetFileAttributesW(part.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    if ((flags & FILE_SUPPORTS_SPARSE_FILES) == 0) {
        GTEST_SKIP() << "the volume " << std::filesystem::path(root).string() << " has no sparse files";
    }
    EXPECT_NE(attributes & FILE_ATTRIBUTE_SPARSE_FILE, 0u);
}

}  // namespace
}  // namespace Tav::Launcher

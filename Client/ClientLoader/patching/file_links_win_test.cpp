#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Testing/temp_dir.h"
#include "patching/file_links.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;

// The launcher's own path and the game folder are normalised to the names the system stores: a
// short 8.3 name or another letter case would otherwise name the files the launcher makes.
TEST(ResolveLinks, ShortNamesAndLetterCaseBecomeTheStoredNames) {
    const Testing::TempDir dir;
    const fs::path stored = fs::path(dir.path()) / L"Launcher Folder With A Long Name" / L"LauncherApp.exe";
    Testing::WriteFile(stored, "launcher");
    std::error_code error;
    const fs::path expected = ResolveLinks(stored, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(expected.filename(), L"LauncherApp.exe");

    std::wstring shortName(MAX_PATH, L'\0');
    const DWORD length = ::GetShortPathNameW(stored.c_str(), shortName.data(), MAX_PATH);
    ASSERT_GT(length, 0u);
    shortName.resize(length);
    std::wstring upper = stored.native();
    (void)::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    const fs::path missing = stored.parent_path() / L"not there yet" / L"x.txt";
    for (const fs::path& given : {fs::path(shortName), fs::path(upper)}) {
        SCOPED_TRACE(given.string());
        EXPECT_EQ(ResolveLinks(given, error), expected);
        EXPECT_FALSE(error);
    }
    // What does not exist yet follows the resolved part as given.
    EXPECT_EQ(ResolveLinks(missing, error), expected.parent_path() / L"not there yet" / L"x.txt");
}

}  // namespace
}  // namespace Tav::Launcher

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Testing/file_links.h"
#include "Testing/temp_dir.h"
#include "core/file_links.h"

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

// A folder deeper than 260 characters, as a game folder may be (the system takes such paths from a
// long-path aware program; MinGW's directory listing does not). RemoveTree removes it at the end,
// checked too: TempDir could not.
class ListFolderWinTest : public ::testing::Test {
protected:
    ListFolderWinTest() {
        while (deep.native().size() <= 300) deep /= L"a folder with a rather long name for the test";
        Testing::WriteFile(deep / L"Halvoria.exe", "exe");
        Testing::WriteFile(deep / L"data" / L"\u00d8st.map", "map");
    }
    ~ListFolderWinTest() override {
        std::error_code error;
        RemoveTree(top, error);
        EXPECT_FALSE(error) << error.message();
        EXPECT_FALSE(fs::exists(top));
    }

    // The entries of `folder` by name, sorted; each must lie in `folder` as given.
    static std::vector<std::pair<std::wstring, EntryKind>> Listed(const fs::path& folder) {
        std::error_code error;
        std::vector<std::pair<std::wstring, EntryKind>> listing;
        for (const FolderEntry& entry : ListFolder(folder, error)) {
            EXPECT_EQ(entry.path.parent_path().native(), folder.native());
            listing.emplace_back(entry.path.filename().native(), entry.kind);
        }
        EXPECT_FALSE(error) << error.message();
        std::sort(listing.begin(), listing.end());
        return listing;
    }

    const Testing::TempDir dir;
    const fs::path top = dir.path() / L"a folder with a rather long name for the test";
    fs::path deep = top;
};

TEST_F(ListFolderWinTest, ListsAFolderDeeperThan260CharactersHoweverItsPathIsSpelt) {
    const std::vector<std::pair<std::wstring, EntryKind>> expected{{L"Halvoria.exe", EntryKind::file},
                                                                   {L"data", EntryKind::folder}};
    // As the launcher gets it, with '/' separators (a path from the command line or joined from a
    // manifest's), and already in the "\\?\" form.
    std::wstring slashes = deep.native();
    std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
    for (const fs::path& folder : {deep, fs::path(slashes), fs::path(L"\\\\?\\" + deep.native())}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(Listed(folder), expected);
    }
    EXPECT_EQ(Listed(deep / L"data"),
              (std::vector<std::pair<std::wstring, EntryKind>>{{L"\u00d8st.map", EntryKind::file}}));
    std::error_code error;
    EXPECT_TRUE(ListFolder(deep / L"missing", error).empty());
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

// Wine has no reparse points: there the test is skipped, saying so.
TEST_F(ListFolderWinTest, ListsAJunctionAsALinkAndNeverEntersIt) {
    if (const std::string why = Testing::WhyLinksCannotBeMade(dir.path()); !why.empty()) GTEST_SKIP() << why;
    Testing::WriteFile(dir / "saves/slot 1.sav", "saved");
    Testing::MakeJunction(dir / "saves", deep / L"saved");
    EXPECT_EQ(Listed(deep), (std::vector<std::pair<std::wstring, EntryKind>>{{L"Halvoria.exe", EntryKind::file},
                                                                              {L"data", EntryKind::folder},
                                                                              {L"saved", EntryKind::link}}));
    // Removing the deep tree removes the junction, never what it leads to.
    std::error_code error;
    RemoveTree(deep, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(Testing::ReadFile(dir / "saves/slot 1.sav"), "saved");
}

}  // namespace
}  // namespace Tav::Launcher

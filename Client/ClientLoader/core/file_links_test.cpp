// The folder listing of the link helpers, on whichever system was built: each entry by what it is
// itself, links listed and never followed.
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
using Testing::TempDir;
using Testing::WriteFile;
using Listing = std::vector<std::pair<fs::path, EntryKind>>;

// The listing of `folder`, sorted by path; each entry must lie directly in `folder` as given.
Listing Listed(const fs::path& folder) {
    // Each entry is checked to lie directly in the folder exactly as it was given, and only its
    // name is kept for comparison.
    std::error_code error;
    Listing listing;
    for (const FolderEntry& entry : ListFolder(folder, error)) {
        EXPECT_EQ(entry.path.parent_path(), folder);
        listing.emplace_back(entry.path.filename(), entry.kind);
    }
    EXPECT_FALSE(error) << error.message();
    // ListFolder returns entries in system order, so the listing is sorted before comparing; the
    // paths compare by character code, which puts capitals first.
    std::sort(listing.begin(), listing.end());
    return listing;
}

TEST(ListFolder, ListsOneLevelOfFilesAndFolders) {
    const TempDir dir;
    WriteFile(dir / "game/Halvoria.exe", "exe");
    WriteFile(dir / "game/empty.txt", "");
    WriteFile(dir / "game/data/maps/deep.map", "map");
    fs::create_directories(dir / "game/empty folder");
    // "Halvoria.exe" sorts before "data" because capital H comes before lowercase d; data is a
    // folder even though its files lie deeper, which this one-level listing does not show.
    EXPECT_EQ(Listed(dir / "game"), (Listing{{"Halvoria.exe", EntryKind::file},
                                             {"data", EntryKind::folder},
                                             {"empty folder", EntryKind::folder},
                                             {"empty.txt", EntryKind::file}}));
    // An empty folder gives an empty listing with no error.
    EXPECT_EQ(Listed(dir / "game/empty folder"), Listing{});
}

TEST(ListFolder, ListsLinksAsLinksWhereverTheyPoint) {
    const TempDir dir;
    // Skips the test where links cannot be made in the temporary folder, reporting the reason.
    if (const std::string why = Testing::WhyLinksCannotBeMade(dir.path()); !why.empty()) GTEST_SKIP() << why;
    WriteFile(dir / "saves/slot 1.sav", "saved");
    WriteFile(dir / "game/settings.ini", "volume=3\n");
    Testing::MakeFolderLink(dir / "saves", dir / "game/Saves");
    Testing::MakeJunction(dir / "saves", dir / "game/saved");
    Testing::MakeFileLink(dir / "game/settings.ini", dir / "game/settings link.ini");
    Testing::MakeFileLink(dir / "nowhere", dir / "game/dangling");
    // A symbolic folder link, a junction, a file link and a dangling link are all reported as
    // link, regardless of where they point.
    EXPECT_EQ(Listed(dir / "game"), (Listing{{"Saves", EntryKind::link},
                                             {"dangling", EntryKind::link},
                                             {"saved", EntryKind::link},
                                             {"settings link.ini", EntryKind::link},
                                             {"settings.ini", EntryKind::file}}));
}

TEST(ListFolder, AMissingFolderOrAFileInItsPlaceIsAnError) {
    const TempDir dir;
    WriteFile(dir / "file.txt", "text");
    const std::vector<std::pair<fs::path, std::errc>> cases{
        {dir / "missing", std::errc::no_such_file_or_directory},
        {dir / "missing/below", std::errc::no_such_file_or_directory},
        {dir / "file.txt", std::errc::not_a_directory},
    };
    for (const auto& [folder, expected] : cases) {
        SCOPED_TRACE(folder.string());
        std::error_code error;
        // On each error the listing comes back empty, as ListFolder promises.
        EXPECT_TRUE(ListFolder(folder, error).empty());
        EXPECT_EQ(error, expected) << error.message();
    }
}

}  // namespace
}  // namespace Tav::Launcher

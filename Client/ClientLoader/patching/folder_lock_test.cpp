/*
 * Exercises GameFolderLock on the real file system: one holder at a time, the lock file outliving
 * its holder, and the two kinds of error for a bad lock path.
 */
#include "patching/folder_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Testing/error_text.h"
#include "Testing/temp_dir.h"
#include "core/text.h"
#include "patching/install_build.h"

namespace Tav::Launcher {
namespace {

using Testing::ErrorText;
using Testing::TempDir;

TEST(GameFolderLockTest, OneHolderAtATimeAndTheLockFileStays) {
    TempDir dir;
    // The UTF-8 name checks that the lock path and the refusal message both carry non-ASCII text.
    const auto game = dir.path() / PathFromUtf8("Spiele \xC3\x98/Halvoria");
    const auto lockFile = SiblingFolder(game, kLockSuffix);
    std::optional<GameFolderLock> first(std::in_place, game);
    EXPECT_TRUE(std::filesystem::is_regular_file(lockFile));
    // A second holder is refused at once, whoever it is (another handle in this process here,
    // another launcher in practice).
    EXPECT_EQ(ErrorText([&] { GameFolderLock second(game); }),
              "Another launcher is updating " + PathForMessage(game) + "; close it and try again.");
    first.reset();
    EXPECT_TRUE(std::filesystem::is_regular_file(lockFile));
    // Once first is destroyed its descriptor is closed, so a new holder locks the same file, which
    // stayed.
    EXPECT_EQ(ErrorText([&] { GameFolderLock again(game); }), "(no error)");
}

TEST(GameFolderLockTest, SomethingElseInTheLockFilesPlaceIsAnError) {
    TempDir dir;
    const auto game = dir / "Halvoria";
    // A folder in the lock file's place fails at open or at the regular-file check; either way the
    // message starts with "Cannot lock".
    std::filesystem::create_directories(SiblingFolder(game, kLockSuffix));
    EXPECT_EQ(ErrorText([&] { GameFolderLock lock(game); }).rfind("Cannot lock the game folder: ", 0), 0u);
    Testing::WriteFile(dir / "file", "");
    // A regular file where a parent folder should be makes create_directories fail before any
    // open.
    EXPECT_EQ(ErrorText([&] { GameFolderLock lock(dir / "file/Halvoria"); }).rfind("create_directories: ", 0), 0u);
}

}  // namespace
}  // namespace Tav::Launcher

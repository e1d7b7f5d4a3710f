/*
 * Exercises the POSIX launcher swap in a temporary folder that holds an old launcher at the own
 * path and a new one under ".update". UniqueAsideName frees a name by deleting what it can, and
 * MoveAside gives the running launcher a second name. PutInPlace brings the held new file to the
 * own path, and PutBack sends whatever is there to ".rejected" and restores the aside file. With
 * the default link function the own path keeps a launcher throughout. With one that refuses, the
 * same steps run as renames.
 */
#include "selfupdate/launcher_swap.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "Testing/temp_dir.h"
#include "selfupdate/held_file.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

class LauncherSwapTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(own, "old launcher");
        // Mode 0750, so the swap tests can check that the launcher put in place ends with exactly
        // these bits.
        fs::permissions(own, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        WriteFile(staged, "new launcher");
    }
    TempDir dir;
    const fs::path own = dir / "LauncherApp";
    const fs::path staged = dir / ".update" / "LauncherApp.new";
};

TEST_F(LauncherSwapTest, UniqueAsideNameDeletesFilesAndSkipsWhatCannotBeDeleted) {
    const fs::path base = dir / "LauncherApp.old";
    WriteFile(base, "leftover");
    // A plain file at the base name is deleted and the base name itself is returned.
    EXPECT_EQ(UniqueAsideName(base), base);
    EXPECT_FALSE(fs::exists(base));

    fs::create_directories(base / "busy");  // a folder is not deleted
    fs::create_directory(dir / "LauncherApp.old-1");
    fs::create_symlink(own, dir / "LauncherApp.old-2");  // the link goes, its target stays
    // The base and "-1" are folders and stay; "-2" is a symbolic link, which is removed, so "-2"
    // is the first free candidate.
    EXPECT_EQ(UniqueAsideName(base), dir / "LauncherApp.old-2");
    EXPECT_EQ(ReadFile(own), "old launcher");

    for (int i = 2; i < 100; ++i) fs::create_directory(dir / ("LauncherApp.old-" + std::to_string(i)));
    // Now the base and "-1" to "-99", 100 candidates, are all folders, so none can be freed and
    // the base name comes back even though it is taken.
    EXPECT_EQ(UniqueAsideName(base), base);  // all 100 taken
}

TEST_F(LauncherSwapTest, TheSwapKeepsALauncherAtTheOwnPathAndMakesTheNewOneExecutable) {
    const fs::path aside = dir / "LauncherApp.old";
    // Both names read the old launcher afterwards, so at no point does the own path lack a
    // launcher.
    ASSERT_EQ(MoveAside(own, aside), 0);
    EXPECT_EQ(ReadFile(own), "old launcher");
    EXPECT_EQ(ReadFile(aside), "old launcher");

    HeldFile held(staged);
    // On success the HeldFile follows the file: its path becomes the own path, and the staged name
    // is gone.
    ASSERT_EQ(PutInPlace(held, own, aside), 0);
    EXPECT_EQ(held.path(), own);
    EXPECT_EQ(ReadFile(own), "new launcher");
    EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(ReadFile(aside), "old launcher");

    // An aside name that already exists is never overwritten; EEXIST is returned and the own path
    // is left alone.
    EXPECT_EQ(MoveAside(own, aside), EEXIST);
    EXPECT_EQ(ReadFile(own), "new launcher");
}

TEST_F(LauncherSwapTest, PutBackMovesTheFailedLauncherToRejectedAndRestoresThePreviousOne) {
    const fs::path aside = dir / "LauncherApp.old";
    // The leftover ".rejected" file is replaced by the failed launcher, as checked below.
    WriteFile(dir / "LauncherApp.rejected", "an earlier failure");
    ASSERT_EQ(MoveAside(own, aside), 0);
    HeldFile held(staged);
    ASSERT_EQ(PutInPlace(held, own, aside), 0);

    ASSERT_EQ(PutBack(aside, own), 0);
    EXPECT_EQ(ReadFile(own), "old launcher");
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(ReadFile(dir / "LauncherApp.rejected"), "new launcher");
}

TEST_F(LauncherSwapTest, PutBackOfALauncherThatNeverLeftOnlyDropsTheSecondName) {
    const fs::path aside = dir / "LauncherApp.old";
    ASSERT_EQ(MoveAside(own, aside), 0);
    // After MoveAside alone the own path still holds the old launcher, so nothing goes to
    // ".rejected".
    ASSERT_EQ(PutBack(aside, own), 0);
    EXPECT_EQ(ReadFile(own), "old launcher");
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(dir / "LauncherApp.rejected"));
}

// Where hard links are refused (protected_hardlinks for a file of another owner, a file system
// without them), the swap and the roll-back use renames, and the own path is empty only between
// the two renames of each.
TEST_F(LauncherSwapTest, WhereHardLinksAreRefusedRenamesSwapAndPutBack) {
    // Fails every call with -1 and errno EPERM, so MoveAside and PutBack must fall back to
    // renames.
    const LinkFunction refused = [](const char*, const char*) {
        errno = EPERM;
        return -1;
    };
    const fs::path aside = dir / "LauncherApp.old";
    ASSERT_EQ(MoveAside(own, aside, refused), 0);
    // The rename took the only name, so the own path stays empty until PutInPlace.
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(ReadFile(aside), "old launcher");
    HeldFile held(staged);
    ASSERT_EQ(PutInPlace(held, own, aside), 0);
    EXPECT_EQ(ReadFile(own), "new launcher");
    EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    // The third argument is PutBack's patience; the link function follows it.
    ASSERT_EQ(PutBack(aside, own, std::chrono::seconds(10), refused), 0);
    EXPECT_EQ(ReadFile(own), "old launcher");
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(ReadFile(dir / "LauncherApp.rejected"), "new launcher");

    // Moved aside but never replaced: putting back is one rename.
    ASSERT_EQ(MoveAside(own, aside, refused), 0);
    ASSERT_EQ(PutBack(aside, own, std::chrono::seconds(10), refused), 0);
    EXPECT_EQ(ReadFile(own), "old launcher");
    // An aside name that is taken is never replaced.
    WriteFile(aside, "taken");
    EXPECT_EQ(MoveAside(own, aside, refused), EEXIST);
    EXPECT_EQ(ReadFile(own), "old launcher");
}

TEST_F(LauncherSwapTest, PutBackGivesUpAfterItsPatienceWithTheLastError) {
    // Each attempt fails with ENOENT because nothing is at the aside name; after 250 ms that last
    // error is returned and the own path is untouched.
    EXPECT_EQ(PutBack(dir / "never-moved-aside", own, std::chrono::milliseconds(250)), ENOENT);
    EXPECT_EQ(ReadFile(own), "old launcher");
}

}  // namespace
}  // namespace Tav::Launcher

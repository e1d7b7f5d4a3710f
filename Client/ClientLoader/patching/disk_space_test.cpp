/*
 * Tests the disk-space check: the volume lookup for a folder not made yet, size rounding in both
 * directions, the sum of bytes to fetch with its saturation, and the player's sentence.
 */
#include "patching/disk_space.h"

#include <gtest/gtest.h>

#include <vector>

#include "Testing/temp_dir.h"
#include "core/text.h"

namespace Tav::Launcher {
namespace {

// A first installation asks about a folder that does not exist yet: the nearest existing parent's
// file system answers, and its mount point (a drive's root on Windows) lies above the folder.
TEST(DiskSpaceTest, SpaceOfTheVolumeThatWillHoldAFolderNotMadeYet) {
    Testing::TempDir dir;
    // A folder name with non-ASCII bytes, under a folder that does not exist, makes the lookup
    // walk up to the temp folder.
    const std::filesystem::path game = dir.path() / PathFromUtf8("Spiele \xC3\x98/Halvoria");
    const std::optional<VolumeSpace> space = SpaceOnVolume(game);
    ASSERT_TRUE(space);
    EXPECT_GT(space->available, 0u);
    const std::string mount = PathForMessage(space->mountPoint);
    EXPECT_FALSE(mount.empty());
    // The mount point must prefix the temp folder's path. The added slash keeps a name like "/ho"
    // from matching "/home", and a root already ending in '/' is used as it is.
    EXPECT_EQ(PathForMessage(dir.path()).rfind(mount.ends_with('/') ? mount : mount + "/", 0), 0u)
        << mount << " above " << PathForMessage(dir.path());
}

// Each case is formatted both ways: 999999999 bytes stays in megabytes as 1000 MB needed but 999
// MB free.
TEST(DiskSpaceTest, SizesRoundAgainstThePlayer) {
    const struct {
        uint64_t bytes;
        const char* needed;
        const char* free;
    } cases[] = {
        {0, "0 MB", "0 MB"},
        {1, "1 MB", "0 MB"},
        {812000000, "812 MB", "812 MB"},
        {812000001, "813 MB", "812 MB"},
        {999999999, "1000 MB", "999 MB"},
        {1000000000, "1.0 GB", "1.0 GB"},
        {3150000000, "3.2 GB", "3.1 GB"},
        {UINT64_MAX, "18446744073.8 GB", "18446744073.7 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatSize(c.bytes, true), c.needed) << c.bytes;
        EXPECT_EQ(FormatSize(c.bytes, false), c.free) << c.bytes;
    }
}

TEST(DiskSpaceTest, TheFilesToFetchAndTheirCopiesLessWhatIsAlreadyDownloaded) {
    const std::vector<ManifestEntry> manifest{{"a.pak", 3000, "aa"}, {"b.pak", 5000, "bb"}, {"c.txt", 7, "cc"}};
    UpdatePlan plan;
    plan.toFetch = {&manifest[0], &manifest[1]};
    plan.toLink = {&manifest[2]};
    PackedCopies copies{CopyKind::packed, {{"b.pak", 1200, "b2"}}};
    EXPECT_EQ(BytesNeeded(plan, {}, 0), 8000u);
    // The packed copy of b.pak adds 1200 bytes: 3000 + 5000 + 1200 = 9200. The linked c.txt costs
    // nothing.
    EXPECT_EQ(BytesNeeded(plan, copies, 0), 9200u);
    EXPECT_EQ(BytesNeeded(plan, copies, 1200), 8000u);
    // More already downloaded than needed clamps to 0.
    EXPECT_EQ(BytesNeeded(plan, copies, 20000), 0u);
    // Sizes that wrap when summed need more than any disk has.
    const std::vector<ManifestEntry> huge{{"x", UINT64_MAX - 1, "x"}, {"y", 5, "y"}};
    plan.toFetch = {&huge[0], &huge[1]};
    // UINT64_MAX - 1 plus 5 would wrap to 3; saturation gives UINT64_MAX instead.
    EXPECT_EQ(BytesNeeded(plan, {}, 0), UINT64_MAX);
}

TEST(DiskSpaceTest, AShortfallSaysHowMuchIsNeededWhereAndWhatIsFree) {
    const VolumeSpace space{1100000000, "/home"};
    EXPECT_EQ(DiskSpaceShortfall("update", 3200000000, space),
              "The update needs 3.2 GB on /home, but only 1.1 GB are free. Free some space and press Retry.");
    // 1100000001 bytes needed rounds up to 1.2 GB, while 1100000000 free rounds down to 1.1 GB, so
    // a one-byte shortfall still shows two different figures.
    EXPECT_EQ(DiskSpaceShortfall("installation", 1100000001, space),
              "The installation needs 1.2 GB on /home, but only 1.1 GB are free. Free some space and press "
              "Retry.");
    // Exactly enough space gives an empty string.
    EXPECT_EQ(DiskSpaceShortfall("update", 1100000000, space), "");
}

}  // namespace
}  // namespace Tav::Launcher

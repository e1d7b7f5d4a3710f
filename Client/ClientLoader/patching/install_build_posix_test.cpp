// The installed build's record is read from a folder the player owns: a FIFO, a device that never
// ends or a folder in its place reads as no record at all, at once.
#include "patching/install_build.h"

#include <gtest/gtest.h>

#include "Testing/stuck_fifo.h"
#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;

TEST(InstallBuildPosixTest, ASpecialFileInPlaceOfTheRecordReadsAsNoRecord) {
    Testing::TempDir root;
    for (const fs::path& special : Testing::MakeSpecialFiles(root.path())) {
        SCOPED_TRACE(special);
        const fs::path game = root / "game";
        fs::remove_all(game);
        fs::create_directories(game / ".launcher");
        fs::create_symlink(special, game / ".launcher" / "version.txt");
        fs::create_symlink(special, game / ".launcher" / "manifest.txt");
        EXPECT_EQ(ReadInstalledVersion(game), std::nullopt);
        EXPECT_TRUE(ReadRecordedManifest(game).empty());
    }
}

}  // namespace
}  // namespace Tav::Launcher

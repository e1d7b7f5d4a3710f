// The installed build's record is read from a folder the player owns: a FIFO, a device that never
// ends or a folder in its place reads as no record at all, at once.
#include "patching/install_build.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;

TEST(InstallBuildPosixTest, ASpecialFileInPlaceOfTheRecordReadsAsNoRecord) {
    Testing::TempDir root;
    const fs::path fifo = root / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(root / "folder");
    fs::create_symlink("/dev/zero", root / "zero link");
    fs::create_symlink("fifo", root / "fifo link");
    for (const fs::path& special : {fifo, root / "folder", root / "zero link", root / "fifo link"}) {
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

#include "core/launcher_options.h"

#include <gtest/gtest.h>

#include "Testing/stuck_fifo.h"
#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

using Testing::TempDir;

TEST(ReadSiteFileTest, PipesAndDevicesNameNoSite) {
    TempDir fifoDir;  // a pipe that nobody writes must not hang the start
    const Testing::StuckFifo fifo(fifoDir / "site.txt");
    EXPECT_EQ(ReadSiteFile(fifoDir.path()), std::nullopt);

    // A device, and a file whose read fails (which made the stream library throw out of the
    // start): no site, never an exception.
    for (const char* target : {"/dev/null", "/proc/self/mem"}) {
        TempDir linkDir;
        std::filesystem::create_symlink(target, linkDir / "site.txt");
        EXPECT_EQ(ReadSiteFile(linkDir.path()), std::nullopt) << target;
    }
}

}  // namespace
}  // namespace Tav::Launcher

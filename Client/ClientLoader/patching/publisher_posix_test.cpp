// Publisher cases that need POSIX file types: named pipes and linked folders in a build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "Testing/temp_dir.h"
#include "patching/publisher.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::TempDir;
using Testing::WriteFile;

std::string PublishError(const fs::path& build, const fs::path& location) {
    PublishOptions options;
    options.build_folder = build;
    options.publish_location = location;
    options.version = BuildVersion{1, 2, 3, 4};
    try {
        (void)PublishBuild(options);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(PublisherPosixTest, RefusesWhatIsNeitherFileNorFolder) {
    TempDir dir;
    WriteFile(dir / "build/a.txt", "a");
    ASSERT_EQ(mkfifo((dir / "build/pipe").c_str(), 0600), 0);
    EXPECT_THAT(PublishError(dir / "build", dir / "pub"), testing::HasSubstr("\"pipe\" is neither a file nor a folder"));
    fs::remove(dir / "build/pipe");

    // A linked folder would not be walked: its files would be missing from the build unnoticed.
    WriteFile(dir / "elsewhere/b.txt", "b");
    fs::create_directory_symlink(dir / "elsewhere", dir / "build/linked");
    EXPECT_THAT(PublishError(dir / "build", dir / "pub"), testing::HasSubstr("\"linked\" is neither a file nor a folder"));
    EXPECT_FALSE(fs::exists(dir / "pub/1.2.3.4"));
}

}  // namespace
}  // namespace Tav::Launcher

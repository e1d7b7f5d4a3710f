// Publisher cases that need POSIX file systems: named pipes, linked folders, and names that
// Windows cannot hold (device names, trailing dots, colons, backslashes, bytes that are not UTF-8,
// names that differ only in letter case) in a build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Testing/temp_dir.h"
#include "publisher/publisher.h"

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

// Builds with names no game folder on Windows can hold are refused by name, and nothing is
// published.
TEST(PublisherPosixTest, RefusesBrokenBuildsAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        const char* message_part;
    };
    const Case cases[] = {
        {"device name", {"ok.txt", "data/con.txt"}, "\"data/con.txt\""},
        {"trailing dot", {"readme."}, "\"readme.\""},
        {"colon", {"a:b"}, "\"a:b\""},
        {"backslash", {"a\\b"}, "\"a\\b\""},
        {"not UTF-8", {"bad\xFF.txt"}, "\"bad\\xFF.txt\""},
        {"letter case", {"Readme.txt", "readme.txt"}, "differ only in letter case"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const std::string& file : c.files) WriteFile(dir / "build" / file, file);
        fs::create_directories(dir / "pub");
        const std::string error = PublishError(dir / "build", dir / "pub");
        EXPECT_THAT(error, testing::StartsWith("cannot publish: ")) << c.name;
        EXPECT_THAT(error, testing::HasSubstr(c.message_part)) << c.name;
        EXPECT_TRUE(fs::is_empty(dir / "pub")) << c.name;
    }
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

// Builds that no game folder could hold: a file in the launcher's own folder (any letter case),
// or a file with another beneath it once letters are folded (both exist here, never on Windows).
TEST(PublisherPosixTest, RefusesTheLaunchersFolderAndAFileOverAFolder) {
    struct Case {
        std::vector<std::string> files;
        std::string message;
    };
    const Case cases[] = {
        {{".launcher"}, "the file name \".launcher\" is not allowed in a build"},
        {{".LAUNCHER"}, "the file name \".LAUNCHER\" is not allowed in a build"},
        {{".Launcher/version.txt"}, "the file name \".Launcher/version.txt\" is not allowed in a build"},
        {{"Data", "data/x.bin"},
         "the file \"Data\" and the file \"data/x.bin\" cannot both be installed: a folder of the first one's "
         "name would hold the second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        WriteFile(dir / "build/ok.txt", "ok");
        for (const std::string& file : c.files) WriteFile(dir / "build" / file, "x");
        EXPECT_EQ(PublishError(dir / "build", dir / "pub"), "cannot publish: " + c.message);
        EXPECT_FALSE(fs::exists(dir / "pub/1.2.3.4"));
    }
}

}  // namespace
}  // namespace Tav::Launcher

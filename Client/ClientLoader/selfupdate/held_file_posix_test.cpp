// A held release on Linux: the checks read the file that was opened, whatever becomes of its name,
// and nothing but a regular file is held.
#include "selfupdate/held_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "Testing/temp_dir.h"
#include "formats/sha256.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/file_version.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Tav::Testing::ReadFile;
using Tav::Testing::WriteFile;

TEST(HeldFile, ChecksReadTheFileThatWasOpenedWhateverBecomesOfItsName) {
    const Tav::Testing::TempDir dir;
    const fs::path staged = dir / "LauncherApp.new";
    WriteFile(staged, "checked bytes");
    const HeldFile held(staged);
    fs::rename(staged, dir / "moved");
    WriteFile(staged, "another file, put there after the open");

    EXPECT_EQ(held.Size(), 13u);
    EXPECT_EQ(held.ReadAll(1 << 20), "checked bytes");
    EXPECT_EQ(held.Sha256({}), Sha256Digest("checked bytes"));
    EXPECT_THROW((void)held.ReadAll(12), std::runtime_error);
    // Nothing signed, nothing stamped: the checks see the held bytes, not the file at the name.
    EXPECT_EQ(SignerOfHeld(held), std::nullopt);
    EXPECT_EQ(ReadHeldFileVersion(held), std::nullopt);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(held.Sha256(stop.get_token()), std::nullopt);
}

TEST(HeldFile, OnlyARegularFileIsHeldAndALinkIsNotFollowed) {
    const Tav::Testing::TempDir dir;
    WriteFile(dir / "release", "bytes");
    fs::create_symlink(dir / "release", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // must not wait for a writer
    for (const char* name : {"missing", "link", "folder", "fifo"}) {
        try {
            const HeldFile held(dir / name);
            ADD_FAILURE() << name << " was held";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("cannot open " + (dir / name).string(), 0), 0u) << error.what();
        }
    }
    EXPECT_EQ(HeldFile(dir / "release").ReadAll(100), "bytes");
    EXPECT_EQ(ReadFile(dir / "release"), "bytes");
}

}  // namespace
}  // namespace Tav::Launcher

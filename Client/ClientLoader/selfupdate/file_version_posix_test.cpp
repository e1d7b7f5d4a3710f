/*
 * Tests the ELF version stamp on copies of the real probe executable, using binutils. objcopy
 * writes, removes or extracts the section, readelf counts sections, and std::system runs both,
 * giving -1 for a command that did not exit normally. Each test works in its own temporary folder,
 * so the built probe is never touched. The tests cover stamping that matches what objcopy would
 * write, refusing a version or file that cannot be stamped, and reading no version from malformed
 * sections or non-executables.
 */
#include "selfupdate/file_version.h"
#include "selfupdate/version_section.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// A small real executable built with a 32-byte ".tav_version" section holding 0.0.0.0.
const fs::path kProbe = TAV_RESTART_PROBE;

class FileVersionTest : public ::testing::Test {
protected:
    // copy_file throws on an existing target, so each name can be copied once per test.
    fs::path CopyOfProbe(const std::string& name) {
        const fs::path copy = dir / name;
        fs::copy_file(kProbe, copy);
        return copy;
    }
    static int Run(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The section's bytes as objcopy sees them.
    std::string SectionBytes(const fs::path& file) {
        const fs::path out = dir / "section.bin";
        EXPECT_EQ(Run("objcopy -O binary --only-section=.tav_version '" + file.string() + "' '" + out.string() + "'"), 0);
        return ReadFile(out);
    }
    // A copy of the probe whose section holds `bytes` (any size), written by objcopy.
    fs::path WithSection(const std::string& name, const std::string& bytes) {
        const fs::path copy = CopyOfProbe(name);
        WriteFile(dir / "content.bin", bytes);
        EXPECT_EQ(Run("objcopy --update-section .tav_version='" + (dir / "content.bin").string() + "' '" +
                      copy.string() + "'"),
                  0);
        return copy;
    }

    TempDir dir;
};

// Stamps the largest 32-bit major and checks four things: the version reads back, the section
// matches what objcopy writes from the same 32 bytes, the permission bits survive the rename, and
// the file still runs, exiting with status 3 in TAV_PROBE_MODE=exit.
TEST_F(FileVersionTest, StampingRewritesTheSectionAsObjcopyWouldAndKeepsTheFileRunnable) {
    const fs::path file = CopyOfProbe("LauncherApp");
    EXPECT_EQ(ReadFileVersion(file), (BuildVersion{0, 0, 0, 0}));

    StampFileVersion(file, {4294967295u, 10, 0, 2});
    EXPECT_EQ(ReadFileVersion(file), (BuildVersion{4294967295u, 10, 0, 2}));
    std::string expected = "4294967295.10.0.2";
    expected.resize(32, '\0');
    EXPECT_EQ(SectionBytes(file), expected);
    const fs::path byObjcopy = WithSection("by-objcopy", expected);
    EXPECT_EQ(SectionBytes(byObjcopy), SectionBytes(file));

    EXPECT_EQ(fs::status(file).permissions(), fs::status(kProbe).permissions());
    EXPECT_EQ(Run("TAV_PROBE_MODE=exit '" + file.string() + "'"), 3);
}

// A 43-character version does not fit and leaves the file unchanged; a file without the section, a
// text file and a symbolic link to the copy all throw, the last without touching its target.
TEST_F(FileVersionTest, AVersionThatDoesNotFitOrAFileWithoutTheSectionIsRefused) {
    const fs::path file = CopyOfProbe("LauncherApp");
    const std::string before = ReadFile(file);
    EXPECT_THROW(StampFileVersion(file, {4294967295u, 4294967295u, 4294967295u, 4294967295u}), std::runtime_error);
    EXPECT_EQ(ReadFile(file), before);

    const fs::path bare = CopyOfProbe("bare");
    ASSERT_EQ(Run("objcopy --remove-section .tav_version '" + bare.string() + "'"), 0);
    EXPECT_THROW(StampFileVersion(bare, {1, 0, 0, 2}), std::runtime_error);
    WriteFile(dir / "text", "not an executable");
    EXPECT_THROW(StampFileVersion(dir / "text", {1, 0, 0, 2}), std::runtime_error);
    fs::create_symlink(file, dir / "link");
    EXPECT_THROW(StampFileVersion(dir / "link", {1, 0, 0, 2}), std::runtime_error);
    EXPECT_EQ(ReadFile(file), before);
}

// Each case is one malformed section; "16 bytes" and "33 bytes" hold a valid text but have the
// wrong size.
TEST_F(FileVersionTest, AnythingButOneVersionTextAndNulBytesReadsAsNoVersion) {
    const std::string nuls(32, '\0');
    const struct {
        const char* defect;
        std::string section;
    } cases[] = {
        {"16 bytes", "1.0.0.2" + std::string(9, '\0')},
        {"33 bytes", "1.0.0.2" + std::string(26, '\0')},
        {"no NUL", std::string(32, '1')},
        {"junk after the NUL", "1.0.0.2" + std::string(20, '\0') + "junk\0"},
        {"three parts", "1.0.0" + std::string(27, '\0')},
        {"empty text", nuls},
        {"leading space", " 1.0.0.2" + std::string(24, '\0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadFileVersion(WithSection(c.defect, c.section)), std::nullopt) << c.defect;
    }

    // Two stamps: neither is the version. objcopy adds no second section of a name, so the second
    // one gets a name of the same length that is then renamed in the section names.
    const fs::path twice = CopyOfProbe("twice");
    WriteFile(dir / "other.bin", "1.0.0.3" + std::string(25, '\0'));
    ASSERT_EQ(Run("objcopy --add-section .tav_versioX='" + (dir / "other.bin").string() + "' '" + twice.string() + "'"), 0);
    std::string bytes = ReadFile(twice);
    const size_t at = bytes.find(".tav_versioX");
    ASSERT_NE(at, std::string::npos);
    // at + 11 is the last character of the twelve-character added name, so after this write the
    // added section carries the stamp's name too.
    bytes[at + 11] = 'n';
    WriteFile(twice, bytes);
    // readelf confirms that two sections now carry the name before the reader is asked.
    ASSERT_EQ(Run("readelf -S '" + twice.string() + "' | grep -c ' .tav_version ' | grep -qx 2"), 0);
    EXPECT_EQ(ReadFileVersion(twice), std::nullopt);
    EXPECT_THROW(StampFileVersion(twice, {1, 0, 0, 2}), std::runtime_error);

    const fs::path bare = CopyOfProbe("bare");
    ASSERT_EQ(Run("objcopy --remove-section .tav_version '" + bare.string() + "'"), 0);
    WriteFile(dir / "text", "not an executable");
    WriteFile(dir / "short-elf", "\x7f" "ELF\x02\x01");
    fs::create_directory(dir / "folder");
    // Opening a FIFO normally waits for a writer; the reader must refuse it at once. "short-elf"
    // has the magic but fewer than 16 bytes.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"bare", "text", "short-elf", "folder", "fifo", "missing"}) {
        EXPECT_EQ(ReadFileVersion(dir / name), std::nullopt) << name;
    }
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Tests IniRegistryStore against a fresh temporary root per test and checks the exact text of
 * options.ini as well as the values read back. The fixture builds its store on the TempDir's
 * folder, so every path a test expects lies under that root. Other tests cover several store
 * objects writing one folder at once, key paths that must not leave the root, writes that fail and
 * must leave the file untouched, and how the default root follows XDG_CONFIG_HOME and HOME.
 */
#include "game/registry_store_posix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "Testing/temp_dir.h"
#include "game/scoped_environment.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

constexpr std::string_view kKey = "SOFTWARE\\Tarnvik\\Halvoria";

class IniRegistryStoreTest : public ::testing::Test {
protected:
    // The store drops the leading "SOFTWARE" of kKey and makes each further part a folder, which
    // gives this path.
    std::filesystem::path File() const { return temp / "Tarnvik/Halvoria/options.ini"; }

    TempDir temp;
    // Members are built in declaration order, so temp exists before the store takes its path.
    IniRegistryStore store{temp.path()};
};

TEST_F(IniRegistryStoreTest, WritesSectionsAndKeepsEveryOtherValue) {
    EXPECT_FALSE(store.ReadNumber(kKey, "Display", "WindowMode"));
    ASSERT_TRUE(store.WriteNumber(kKey, "Display", "WindowMode", 1));
    // 4294967295 is UINT32_MAX, the largest value the parser accepts.
    ASSERT_TRUE(store.WriteNumber(kKey, "Language", "Language", 4294967295u));
    ASSERT_TRUE(store.WriteNumber(kKey, "Display", "SafeMode", 0));
    ASSERT_TRUE(store.WriteNumber(kKey, "Display", "WindowMode", 0));

    // Traced: the Language write finds no section and adds a blank line before it, because the
    // last line is not blank. SafeMode then goes after WindowMode, the last non-blank line of
    // Display, so it lands before that blank line.
    EXPECT_EQ(ReadFile(File()),
              "[Display]\nWindowMode=0\nSafeMode=0\n\n[Language]\nLanguage=4294967295\n");
    EXPECT_EQ(store.ReadNumber(kKey, "Display", "WindowMode"), 0u);
    EXPECT_EQ(store.ReadNumber(kKey, "Language", "Language"), 4294967295u);
    // Only the file is left behind, no temporary.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(File().parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(IniRegistryStoreTest, ReadsHandWrittenFilesAndKeepsWhatItDoesNotUnderstand) {
    const std::string handWritten =
        "; edited by hand\r\n"
        "  [ display ]  \r\n"
        "windowmode = 7\r\n"
        "SafeMode=1x\r\n"
        "Odd line\r\n"
        "[CEF]\r\n"
        "GPURenderedText=4294967296\r\n"
        "GPUAcceleratedRendering=\r\n";
    WriteFile(File(), handWritten);

    // Names ignore case as in the registry; data that is not a 32-bit number is absent.
    EXPECT_EQ(store.ReadNumber(kKey, "Display", "WindowMode"), 7u);
    // "1x" is not a plain decimal, so the value counts as absent.
    EXPECT_FALSE(store.ReadNumber(kKey, "Display", "SafeMode"));
    // One more than UINT32_MAX, so it does not fit a REG_DWORD.
    EXPECT_FALSE(store.ReadNumber(kKey, "CEF", "GPURenderedText"));
    // An empty value after "=" parses to nothing.
    EXPECT_FALSE(store.ReadNumber(kKey, "CEF", "GPUAcceleratedRendering"));
    EXPECT_FALSE(store.ReadNumber(kKey, "Sound", "DisableSounds"));

    ASSERT_TRUE(store.WriteNumber(kKey, "Display", "SafeMode", 0));
    ASSERT_TRUE(store.WriteNumber(kKey, "Display", "Extra", 3));
    // Lines are split at '\n' only, so untouched lines keep their '\r'; the rewritten and added
    // lines end in a bare '\n'. Extra goes after "Odd line", the last non-blank line of the
    // display section, and before [CEF].
    EXPECT_EQ(ReadFile(File()),
              "; edited by hand\r\n"
              "  [ display ]  \r\n"
              "windowmode = 7\r\n"
              "SafeMode=0\n"
              "Odd line\r\n"
              "Extra=3\n"
              "[CEF]\r\n"
              "GPURenderedText=4294967296\r\n"
              "GPUAcceleratedRendering=\r\n");
}

// Two launchers of one site write at the same time; neither may drop the other's values.
TEST_F(IniRegistryStoreTest, ConcurrentWritersKeepEachOthersValues) {
    constexpr uint32_t kWrites = 25;
    // Each thread has its own store object, so only the lock on the folder keeps one thread's
    // rename from dropping the other's values.
    const auto writer = [&](std::string subkey) {
        IniRegistryStore own(temp.path());
        for (uint32_t i = 0; i < kWrites; ++i) {
            EXPECT_TRUE(own.WriteNumber(kKey, subkey, "Value" + std::to_string(i), i));
        }
    };
    std::thread first(writer, "First");
    std::thread second(writer, "Second");
    first.join();
    second.join();
    for (uint32_t i = 0; i < kWrites; ++i) {
        EXPECT_EQ(store.ReadNumber(kKey, "First", "Value" + std::to_string(i)), i);
        EXPECT_EQ(store.ReadNumber(kKey, "Second", "Value" + std::to_string(i)), i);
    }
}

TEST_F(IniRegistryStoreTest, SitesKeepTheirValuesApart) {
    ASSERT_TRUE(store.WriteNumber("SOFTWARE\\Tarnvik\\qa2", "Display", "WindowMode", 1));
    EXPECT_TRUE(std::filesystem::is_regular_file(temp / "Tarnvik/qa2/options.ini"));
    EXPECT_FALSE(store.ReadNumber(kKey, "Display", "WindowMode"));
}

// A write that cannot finish leaves the stored values exactly as they were.
TEST_F(IniRegistryStoreTest, FailedWritesChangeNothing) {
    ASSERT_TRUE(store.WriteNumber(kKey, "Display", "WindowMode", 1));
    const std::string before = ReadFile(File());

    // The temporary file cannot be created.
    std::filesystem::create_directory(File().parent_path() / "options.ini.tmp");
    // The temporary name is now a folder, so opening it for writing fails before any rename.
    EXPECT_FALSE(store.WriteNumber(kKey, "Display", "WindowMode", 0));
    EXPECT_EQ(ReadFile(File()), before);
    EXPECT_EQ(store.ReadNumber(kKey, "Display", "WindowMode"), 1u);
    std::filesystem::remove(File().parent_path() / "options.ini.tmp");

    // Names the file format cannot hold are refused, not mangled.
    EXPECT_FALSE(store.WriteNumber(kKey, "Dis]play", "WindowMode", 0));
    // "=" is refused in value names, because a read would split the line at it.
    EXPECT_FALSE(store.WriteNumber(kKey, "Display", "Window=Mode", 0));
    EXPECT_FALSE(store.WriteNumber(kKey, "Display", "Window\nMode", 0));
    // A name with a blank at either end would come back trimmed, so it is refused.
    EXPECT_FALSE(store.WriteNumber(kKey, "Display", " WindowMode", 0));
    EXPECT_EQ(ReadFile(File()), before);
}

TEST_F(IniRegistryStoreTest, UnreadableStoreReadsAbsentAndRefusesWrites) {
    // The file is a folder: nothing can be read, and nothing may replace it.
    std::filesystem::create_directories(File());
    // Reading a folder fails, so the value is absent and the write stops before it replaces
    // anything.
    EXPECT_FALSE(store.ReadNumber(kKey, "Display", "WindowMode"));
    EXPECT_FALSE(store.WriteNumber(kKey, "Display", "WindowMode", 1));
    EXPECT_TRUE(std::filesystem::is_directory(File()));

    // The company folder is a file: the key cannot be created.
    TempDir other;
    WriteFile(other / "Tarnvik", "not a folder");
    IniRegistryStore blocked(other.path());
    // create_directories cannot make Halvoria under a file, so the write fails at its first step.
    EXPECT_FALSE(blocked.WriteNumber(kKey, "Display", "WindowMode", 1));
    EXPECT_FALSE(blocked.ReadNumber(kKey, "Display", "WindowMode"));
}

TEST_F(IniRegistryStoreTest, KeyPathsNeverLeaveTheRoot) {
    struct Case {
        std::string_view keyPath;
        std::filesystem::path file;  // relative to the root; empty: refused
    };
    // A trailing backslash gives an empty last part, and "SOFTWARE" alone leaves no parts once it
    // is dropped. The explicit length 20 keeps the NUL byte inside the view.
    const Case cases[] = {
        {"SOFTWARE\\Tarnvik\\Halvoria", "Tarnvik/Halvoria/options.ini"},
        {"software\\Tarnvik\\qa-2", "Tarnvik/qa-2/options.ini"},
        {"SOFTWARE\\Tarnvik\\..", ""},
        {"SOFTWARE\\Tarnvik\\.", ""},
        {"SOFTWARE\\Tarnvik\\", ""},
        {"SOFTWARE\\Tarnvik\\a/b", ""},
        {"SOFTWARE", ""},
        {std::string_view("SOFTWARE\\Tarnvik\\a\0b", 20), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyPath));
        EXPECT_EQ(store.FileFor(c.keyPath), c.file.empty() ? c.file : temp.path() / c.file);
        // A write succeeds exactly when the key path maps to a file.
        EXPECT_EQ(store.WriteNumber(c.keyPath, "Display", "WindowMode", 1), !c.file.empty());
    }
    EXPECT_TRUE(IniRegistryStore({}).FileFor(kKey).empty());
}

TEST(IniRegistryStoreRootTest, FollowsXdgConfigHomeThenHome) {
    ScopedEnvironment home("HOME", "/home/player");
    {
        ScopedEnvironment config("XDG_CONFIG_HOME", "/srv/config");
        EXPECT_EQ(IniRegistryStore::DefaultConfigRoot(), "/srv/config");
    }
    {
        // The XDG rules ignore a relative folder.
        ScopedEnvironment config("XDG_CONFIG_HOME", "relative/config");
        // A relative value is skipped, so the root falls back to HOME plus ".config".
        EXPECT_EQ(IniRegistryStore::DefaultConfigRoot(), "/home/player/.config");
    }
    ScopedEnvironment config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(IniRegistryStore::DefaultConfigRoot(), "/home/player/.config");
}

}  // namespace
}  // namespace Tav::Launcher

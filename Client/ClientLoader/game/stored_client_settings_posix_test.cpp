/*
 * Runs StoredClientSettings over the file-backed IniRegistryStore in a temporary directory. The
 * tests check the key path chosen for each site, the defaults, the exact file the writes produce
 * and how stored text reads as flags.
 */
#include <gtest/gtest.h>

#include "Testing/temp_dir.h"
#include "game/registry_store_posix.h"
#include "game/stored_client_settings.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

TEST(RegistryKeyPathTest, LiveServiceSharesHalvoriaAndTestSitesKeepTheirOwn) {
    EXPECT_EQ(RegistryKeyPath(""), "SOFTWARE\\Tarnvik\\Halvoria");
    EXPECT_EQ(RegistryKeyPath("pro01"), "SOFTWARE\\Tarnvik\\Halvoria");
    EXPECT_EQ(RegistryKeyPath("qa2"), "SOFTWARE\\Tarnvik\\qa2");
    EXPECT_EQ(RegistryKeyPath("localhost"), "SOFTWARE\\Tarnvik\\localhost");
}

class StoredClientSettingsTest : public ::testing::Test {
protected:
    TempDir temp;
    // The store sits in a fresh temporary directory, so each test starts with no options file.
    IniRegistryStore store{temp.path()};
};

TEST_F(StoredClientSettingsTest, NothingStoredGivesTheDefaults) {
    ClientOptions expected;
    expected.gpuAcceleratedRendering = true;
    expected.autoSendCrashes = true;
    EXPECT_EQ(StoredClientSettings(store, "").Load(), expected);
}

TEST_F(StoredClientSettingsTest, WritesTheValuesTheGameReads) {
    StoredClientSettings settings(store, "pro01");
    ClientOptionsChange change;
    change.language = 1031;
    change.windowMode = true;
    change.safeMode = false;
    change.gpuAcceleratedRendering = false;
    change.gpuRenderedText = true;
    change.disableSounds = true;
    change.disableStreaming = true;
    change.autoSendCrashes = false;
    settings.Save(change);
    settings.SetGraphicsDetectPending(true);

    // Sections and values follow the order of Save's writes, with GraphicsDetectPending last from
    // its own setter. SafeMode=0 is present because the change held false rather than nothing.
    EXPECT_EQ(ReadFile(temp / "Tarnvik/Halvoria/options.ini"),
              "[Language]\nLanguage=1031\n\n"
              "[Display]\nWindowMode=1\nSafeMode=0\n\n"
              "[CEF]\nGPUAcceleratedRendering=0\nGPURenderedText=1\n\n"
              "[Sound]\nDisableSounds=1\nDisableStreamingAudio=1\n\n"
              "[System]\nAutoSendCrashes=0\n\n"
              "[Launcher]\nGraphicsDetectPending=1\n");
    const ClientOptions expected{1031, true, false, false, true, true, true, false, true};
    // The live site's two names share one key; a test site has its own.
    EXPECT_EQ(StoredClientSettings(store, "").Load(), expected);
    // qa2 has nothing stored, so it loads the defaults, which differ from expected in language
    // among other fields.
    EXPECT_NE(StoredClientSettings(store, "qa2").Load(), expected);
}

TEST_F(StoredClientSettingsTest, StoredNumbersReadAsFlagsAndAbsentFieldsStayUntouched) {
    // The sections are out of table order and still read. WindowMode=2 tests the non-zero rule,
    // and "yes" is text where a number belongs.
    WriteFile(temp / "Tarnvik/qa2/options.ini",
              "[CEF]\nGPUAcceleratedRendering=0\n[Display]\nWindowMode=2\n[System]\n"
              "AutoSendCrashes=yes\n");
    StoredClientSettings settings(store, "qa2");
    ClientOptions options = settings.Load();
    EXPECT_FALSE(options.gpuAcceleratedRendering);  // a stored 0 is false
    EXPECT_TRUE(options.windowMode);                // any non-zero number is true
    EXPECT_TRUE(options.autoSendCrashes);           // unreadable data takes the default

    ClientOptionsChange change;
    change.safeMode = true;
    // Only SafeMode is in the change, so the reload shows the hand-written values untouched beside
    // it.
    settings.Save(change);
    options = settings.Load();
    EXPECT_FALSE(options.gpuAcceleratedRendering);
    EXPECT_TRUE(options.windowMode);
    EXPECT_TRUE(options.safeMode);
}

}  // namespace
}  // namespace Tav::Launcher

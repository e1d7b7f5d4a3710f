/*
 * Checks the Windows store against the real registry under HKEY_CURRENT_USER, once through
 * StoredClientSettings as the game would read the values and once with raw values of other types
 * set by hand. Each test process writes under a key path of its own, and TearDown removes that
 * whole tree from the 32-bit view afterwards.
 */
#include "game/registry_store_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/stored_client_settings.h"

namespace Tav::Launcher {
namespace {

// A site of its own per test program, so that runs never meet the player's options or each
// other; its key is deleted, with everything in it, after each test.
class CurrentUserRegistryStoreTest : public ::testing::Test {
protected:
    // The tree under the key goes first and the key itself second, since RegDeleteKeyExA does not
    // delete a key that still has subkeys. Both calls name the 32-bit view the store writes to,
    // and a key that was never created is passed over.
    void TearDown() override {
        HKEY key = nullptr;
        if (::RegOpenKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key) ==
            ERROR_SUCCESS) {
            ::RegDeleteTreeA(key, nullptr);
            ::RegCloseKey(key);
        }
        ::RegDeleteKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), KEY_WOW64_32KEY, 0);
    }

    // Stores raw data of any type, as another program might have left it.
    void SetRaw(const char* subkey, const char* name, DWORD type, const std::vector<BYTE>& data) {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, (keyPath + "\\" + subkey).c_str(), 0, nullptr,
                                    REG_OPTION_NON_VOLATILE, KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The byte count is the vector's size with nothing added, so text data holds only the
        // terminating zero the caller lists.
        ASSERT_EQ(::RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
        ::RegCloseKey(key);
    }

    // The DWORD the game reads from the 32-bit view, or -1.
    int64_t GameReads(const char* subkey, const char* name) {
        DWORD value = 0;
        DWORD size = sizeof value;
        // RRF_RT_REG_DWORD refuses any other type and RRF_SUBKEY_WOW6432KEY reads the 32-bit view,
        // so a value the game could not take as a DWORD comes back as -1, which no DWORD equals
        // once widened to int64_t.
        if (::RegGetValueA(HKEY_CURRENT_USER, (keyPath + "\\" + subkey).c_str(), name,
                           RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY, nullptr, &value, &size) != ERROR_SUCCESS) {
            return -1;
        }
        return value;
    }

    // The site name is never empty or "pro01", so RegistryKeyPath gives a key under
    // SOFTWARE\Tarnvik named for this process, never the live one.
    const std::string site = "tav-test-" + std::to_string(::GetCurrentProcessId());
    const std::string keyPath = RegistryKeyPath(site);
    CurrentUserRegistryStore store;
};

TEST_F(CurrentUserRegistryStoreTest, OptionsRoundTripThroughTheValuesTheGameReads) {
    ClientOptions defaults;
    defaults.gpuAcceleratedRendering = true;
    defaults.autoSendCrashes = true;
    EXPECT_EQ(StoredClientSettings(store, site).Load(), defaults);

    StoredClientSettings settings(store, site);
    ClientOptionsChange change;
    change.language = 1031;
    change.windowMode = true;
    change.gpuAcceleratedRendering = false;
    change.disableStreaming = true;
    settings.Save(change);
    settings.SetGraphicsDetectPending(true);

    EXPECT_EQ(GameReads("Language", "Language"), 1031);
    EXPECT_EQ(GameReads("Display", "WindowMode"), 1);
    EXPECT_EQ(GameReads("Display", "SafeMode"), -1);  // not in the change: not written
    EXPECT_EQ(GameReads("CEF", "GPUAcceleratedRendering"), 0);
    EXPECT_EQ(GameReads("Sound", "DisableStreamingAudio"), 1);
    EXPECT_EQ(GameReads("Launcher", "GraphicsDetectPending"), 1);
    // autoSendCrashes is true here only through its default, since nothing wrote it; the other
    // values are the ones the change and the setter wrote.
    const ClientOptions expected{1031, true, false, false, false, false, true, true, true};
    EXPECT_EQ(settings.Load(), expected);
}

TEST_F(CurrentUserRegistryStoreTest, ReadsUpToFourBytesOfAnyTypeAndNothingLonger) {
    // Data is little-endian: 78 56 34 12 reads as 0x12345678, the two bytes 34 12 fill only the
    // low half as 0x1234, and "1" with its terminator is two bytes, giving 0x31. Five bytes of
    // text and eight of QWORD are over four, so those reads fail.
    SetRaw("Display", "Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12});
    SetRaw("Display", "TwoBytes", REG_BINARY, {0x34, 0x12});
    SetRaw("Display", "ShortText", REG_SZ, {'1', 0});
    SetRaw("Display", "LongText", REG_SZ, {'1', '2', '3', '4', 0});
    SetRaw("Display", "Qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(store.ReadNumber(keyPath, "Display", "Dword"), 0x12345678u);
    EXPECT_EQ(store.ReadNumber(keyPath, "Display", "TwoBytes"), 0x1234u);
    EXPECT_EQ(store.ReadNumber(keyPath, "Display", "ShortText"), 0x31u);
    EXPECT_EQ(store.ReadNumber(keyPath, "Display", "LongText"), std::nullopt);
    EXPECT_EQ(store.ReadNumber(keyPath, "Display", "Qword"), std::nullopt);
    EXPECT_EQ(store.ReadNumber(keyPath, "Display", "Missing"), std::nullopt);
    EXPECT_EQ(store.ReadNumber(keyPath, "NoSuchKey", "Dword"), std::nullopt);

    // A write keeps the key's other values.
    EXPECT_TRUE(store.WriteNumber(keyPath, "Display", "Dword", 7));
    EXPECT_EQ(store.ReadNumber(keyPath, "Display", "Dword"), 7u);
    EXPECT_EQ(store.ReadNumber(keyPath, "Display", "TwoBytes"), 0x1234u);
}

}  // namespace
}  // namespace Tav::Launcher

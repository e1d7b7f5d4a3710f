/*
 * Runs the options handler against an INI-backed settings store in a temporary folder, for profile
 * "qa2". The fixture saves language 7 and window mode on, and kStored is the reply that state
 * gives. The tests check the replies to accepted messages, that rejected or partly bad messages
 * leave the stored file byte for byte as it was, and that replies after failed writes show what is
 * really stored. A last test checks the fuzzer's seed files against the parser.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Testing/seed_corpus.h"
#include "Testing/source_path.h"
#include "Testing/temp_dir.h"
#include "game/options_message.h"
#include "game/registry_store_posix.h"
#include "game/stored_client_settings.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;

// What the store holds before each message: language 7, window mode on, the rest default.
const std::string kStored =
    R"({"type":"options","language":7,"windowMode":true,"safeMode":false,)"
    R"("gpuAcceleratedRendering":true,"gpuRenderedText":false,"disableSounds":false,)"
    R"("disableStreaming":false,"autoSendCrashes":true,"graphicsDetectPending":false})";

class OptionsMessageTest : public ::testing::Test {
protected:
    // The values in kStored other than language and window mode are the ones given with nothing
    // saved, as the blocked case below shows: language 0, gpuAcceleratedRendering and
    // autoSendCrashes true, the rest false.
    void SetUp() override {
        ClientOptionsChange change;
        change.language = 7;
        change.windowMode = true;
        settings.Save(change);
    }

    // The file the tests expect the store to write for profile "qa2"; comparing it shows whether a
    // message wrote anything.
    std::string StoredFile() const { return ReadFile(temp / "Tarnvik/qa2/options.ini"); }

    // Members are built in declaration order, so the folder exists before store uses its path and
    // store before settings is built from it.
    TempDir temp;
    IniRegistryStore store{temp.path()};
    StoredClientSettings settings{store, "qa2"};
};

TEST_F(OptionsMessageTest, AnswersWithWhatTheStoreHolds) {
    struct Case {
        std::string_view name;
        std::string message;
        std::string reply;
    };
    // Replaces the first occurrence of `from` in kStored; `from` must be present, else find gives
    // npos and replace throws std::out_of_range.
    const auto with = [](std::string_view from, std::string_view to) {
        std::string reply = kStored;
        reply.replace(reply.find(from), from.size(), to);
        return reply;
    };
    // "type only" saves an empty change, so the reply equals kStored. The whitespace case also
    // puts type after language, and "0012" shows that leading zeros read as 12.
    const Case cases[] = {
        {"options", "options", kStored},
        {"reset quality", "resetQualitySettings",
         with("\"graphicsDetectPending\":false", "\"graphicsDetectPending\":true")},
        {"type only", R"({"type":"setOptions"})", kStored},
        {"language 0 keeps the language",
         R"({"type":"setOptions","language":0,"windowMode":false})",
         with("\"windowMode\":true", "\"windowMode\":false")},
        {"largest language, whitespace everywhere",
         " \t\r\n{ \"language\" :\n4294967295 , \"type\"\t: \"setOptions\" }\r\n",
         with("\"language\":7", "\"language\":4294967295")},
        {"leading zeros", R"({"type":"setOptions","language":0012})",
         with("\"language\":7", "\"language\":12")},
        {"every flag",
         R"({"type":"setOptions","windowMode":false,"safeMode":true,)"
         R"("gpuAcceleratedRendering":false,"gpuRenderedText":true,"disableSounds":true,)"
         R"("disableStreaming":true,"autoSendCrashes":false})",
         R"({"type":"options","language":7,"windowMode":false,"safeMode":true,)"
         R"("gpuAcceleratedRendering":false,"gpuRenderedText":true,"disableSounds":true,)"
         R"("disableStreaming":true,"autoSendCrashes":false,"graphicsDetectPending":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own store, so no case sees another's writes.
        TempDir fresh;
        IniRegistryStore freshStore(fresh.path());
        StoredClientSettings freshSettings(freshStore, "qa2");
        ClientOptionsChange start;
        start.language = 7;
        start.windowMode = true;
        freshSettings.Save(start);

        EXPECT_EQ(HandleOptionsMessage(c.message, freshSettings), c.reply);
        // The reply is what a fresh read shows: the change really reached the store.
        EXPECT_EQ(FormatOptionsMessage(StoredClientSettings(freshStore, "qa2").Load()), c.reply);
    }
}

// Keywords with an extra byte or other case, objects without or with a wrong type, numbers outside
// plain unsigned decimal, wrong value kinds, unknown or repeated keys, broken syntax, escapes
// other than \" and \\, a raw control byte and trailing non-ASCII bytes: each must get no reply
// and write nothing.
TEST_F(OptionsMessageTest, AnythingElseGetsNoReplyAndWritesNothing) {
    const std::string before = StoredFile();
    // Some entries decode to text other than "setOptions": "setOptions\\" decodes to setOptions
    // followed by a backslash, and "setOptions\)" has an escape the parser refuses.
    const std::string_view messages[] = {
        "",
        " options",
        "options\n",
        "Options",
        "resetqualitysettings",
        "{}",
        R"({"windowMode":false})",
        R"({"type":"getOptions"})",
        R"({"type":"options"})",
        R"({"type":1})",
        R"({"type":"setOptions","language":-1})",
        R"({"type":"setOptions","language":+1})",
        R"({"type":"setOptions","language":1.5})",
        R"({"type":"setOptions","language":1e3})",
        R"({"type":"setOptions","language":1E3})",
        R"({"type":"setOptions","language":"3"})",
        R"({"type":"setOptions","language":4294967296})",
        R"({"type":"setOptions","language":99999999999999999999999})",
        R"({"type":"setOptions","language":null})",
        R"({"type":"setOptions","language":true})",
        R"({"type":"setOptions","safeMode":1})",
        R"({"type":"setOptions","safeMode":"true"})",
        R"({"type":"setOptions","safeMode":TRUE})",
        R"({"type":"setOptions","safeMode":truex})",
        R"({"type":"setOptions","safeMode":tru})",
        R"({"type":"setOptions","graphicsDetectPending":false})",
        R"({"type":"setOptions","colour":1})",
        R"({"type":"setOptions","windowMode":false,"windowMode":false})",
        R"({"type":"setOptions","type":"setOptions"})",
        R"({"type":"setOptions","windowMode":false,})",
        R"({,"type":"setOptions"})",
        R"({"type":"setOptions" "windowMode":false})",
        R"({"type":"setOptions","windowMode" false})",
        R"({"type":"setOptions","windowMode":false} x)",
        R"({"type":"setOptions"}{})",
        R"({"type":"setOptions","windowMode":false)",
        R"([{"type":"setOptions"}])",
        R"({"type":"setOptions","windowMode":[false]})",
        R"({"type":"setOptions","windowMode":{}})",
        R"({"type":"set\u004fptions"})",
        R"({"type":"setOptions\n"})",
        R"({"type":"setOptions\\"})",
        R"({"type":"set\"Options"})",
        R"({"window\"Mode":false,"type":"setOptions"})",
        R"({"type":"setOptions)",
        R"({"type":"setOptions\)",
        "{\"type\":\"set\x01Options\"}",
        "{\"type\":\"setOptions\",\"windowMode\":false}\xC2\xA0",
        "{'type':'setOptions'}",
    };
    for (std::string_view message : messages) {
        SCOPED_TRACE(std::string(message));
        EXPECT_EQ(HandleOptionsMessage(message, settings), std::nullopt);
        // Checked after each message, so a write by any single message is caught.
        EXPECT_EQ(StoredFile(), before);
    }
    // The NUL above needs its length spelled out: a C string would stop before it.
    EXPECT_EQ(HandleOptionsMessage(std::string_view("{\"type\":\"setOptions\"}\0", 22), settings),
              std::nullopt);
}

TEST_F(OptionsMessageTest, OneBadMemberSavesNothingOfTheMessage) {
    const std::string before = StoredFile();
    // language and windowMode are valid, but safeMode 1 fails in Apply; since nothing is saved,
    // the "options" read below still shows language 7 and window mode on.
    EXPECT_EQ(
        HandleOptionsMessage(
            R"({"type":"setOptions","language":9,"windowMode":false,"safeMode":1})", settings),
        std::nullopt);
    EXPECT_EQ(StoredFile(), before);
    EXPECT_EQ(HandleOptionsMessage("options", settings), kStored);
}

// A folder where the temporary file should go makes every write fail, so both the setOptions and
// the reset replies still equal kStored, with graphicsDetectPending still false.
TEST_F(OptionsMessageTest, ReplyAfterAFailedWriteShowsWhatIsReallyStored) {
    // The store's temporary file cannot be created, so every write fails; reading still works.
    std::filesystem::create_directory(temp / "Tarnvik/qa2/options.ini.tmp");
    EXPECT_EQ(
        HandleOptionsMessage(R"({"type":"setOptions","language":9,"windowMode":false})", settings),
        kStored);
    EXPECT_EQ(HandleOptionsMessage("resetQualitySettings", settings), kStored);

    // With no store at all, the page is told the defaults.
    TempDir blocked;
    // A file where the "Tarnvik" folder should be leaves nothing to read or write, so the reply
    // holds the defaults, language 0 and window mode off among them.
    Testing::WriteFile(blocked / "Tarnvik", "a file where the folder should be");
    IniRegistryStore blockedStore(blocked.path());
    StoredClientSettings blockedSettings(blockedStore, "qa2");
    EXPECT_EQ(HandleOptionsMessage(R"({"type":"setOptions","language":9})", blockedSettings),
              R"({"type":"options","language":0,"windowMode":false,"safeMode":false,)"
              R"("gpuAcceleratedRendering":true,"gpuRenderedText":false,"disableSounds":false,)"
              R"("disableStreaming":false,"autoSendCrashes":true,"graphicsDetectPending":false})");
}

// The fuzzer's seeds are named after their defect; only the "valid..." ones are options messages.
TEST(OptionsMessageSeedsTest, BehaveAsNamed) {
    // The predicate uses the parser alone: a seed counts as valid exactly when it parses as
    // setOptions, without the handler or a store.
    Tav::Testing::ExpectSeedsBehaveAsNamed(
        Tav::Testing::SourceFolder(__FILE__) / "testdata/options_message",
        [](std::string_view text) { return ParseSetOptionsMessage(text).has_value(); });
}

}  // namespace
}  // namespace Tav::Launcher

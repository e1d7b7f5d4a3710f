/*
 * Checks the router-file rules through a table of texts, each paired with the answer
 * ParseRouterFile must give or nothing, then drives one FileRouterClient over successive edits of
 * a single file, and finally holds the fuzzer's seed files to their names. The table runs as one
 * parameterised test per case; EventRecorder keeps the client's events in order so each event's
 * kind and checkId can be read back by index.
 */
#include "router/file_router_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "Testing/seed_corpus.h"
#include "Testing/source_path.h"
#include "Testing/temp_dir.h"
#include "router/router_test_support.h"

namespace Tav::Launcher {
namespace {

using Testing::EventRecorder;

// One table row: `expected` is nothing when `text` must be rejected.
struct FileCase {
    const char* name;
    std::string text;
    std::optional<RouterAnswer> expected;
};

// GoogleTest calls this to print a parameter in failure output, so a failing row is reported by
// its name instead of its raw text, which may hold CR or non-ASCII bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

constexpr BuildVersion kV1234{1, 2, 3, 4};

class ParseRouterFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(ParseRouterFileTest, GivesTheAnswerOrNothing) {
    EXPECT_EQ(ParseRouterFile(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRouterFileTest,
    ::testing::Values(
        FileCase{"RequiredOnly", "required=1.2.3.4", RouterAnswer{kV1234, false}},
        FileCase{"CommentsAndBlankLines", "# router for the test shard\n\nrequired=19.10.0.2\n\n",
                 RouterAnswer{{19, 10, 0, 2}, false}},
        FileCase{"MaintenanceBeforeRequired", "maintenance=true\nrequired=1.2.3.4\n",
                 RouterAnswer{kV1234, true}},
        FileCase{"LaterMaintenanceWins", "maintenance=true\nmaintenance=false\nrequired=1.2.3.4",
                 RouterAnswer{kV1234, false}},
        FileCase{"CrLfLines", "# c\r\nrequired=1.2.3.4\r\nmaintenance=true\r\n",
                 RouterAnswer{kV1234, true}},
        FileCase{"SecondRequiredCounts", "required=1.2.3.4\nrequired=5.6.7.8\n",
                 RouterAnswer{{5, 6, 7, 8}, false}},
        FileCase{"ValueMayHoldEquals", "required=1.2.3.4\n#=\n", RouterAnswer{kV1234, false}},
        FileCase{"SecondRequiredNotAVersion", "required=1.2.3.4\nrequired=next\n", std::nullopt},
        FileCase{"MaintenanceUpperCase", "required=1.2.3.4\nmaintenance=TRUE\n", std::nullopt},
        FileCase{"MaintenanceYes", "required=1.2.3.4\nmaintenance=yes\n", std::nullopt},
        FileCase{"SpacesAroundEquals", "required = 1.2.3.4\n", std::nullopt},
        FileCase{"TrailingSpaceInValue", "required=1.2.3.4 \n", std::nullopt},
        FileCase{"Utf8Signature", "\xEF\xBB\xBFrequired=1.2.3.4\n", std::nullopt},
        FileCase{"UnknownKey", "required=1.2.3.4\nshard=eu\n", std::nullopt},
        FileCase{"LineWithoutEquals", "required=1.2.3.4\nmaintenance\n", std::nullopt},
        FileCase{"KeyCaseMatters", "Required=1.2.3.4\n", std::nullopt},
        FileCase{"TwoCarriageReturns", "required=1.2.3.4\r\r\n", std::nullopt},
        FileCase{"Empty", "", std::nullopt},
        FileCase{"CommentsOnly", "# nothing here\n#required=1.2.3.4\n", std::nullopt},
        FileCase{"MaintenanceWithoutRequired", "maintenance=false\n", std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The client reads the file on every check, so an edit between checks changes the answer, and
// a file that disappears reads as a router that does not answer.
TEST(FileRouterClientTest, ReadsTheFileAtEveryCheckAndAnswersBeforeReturning) {
    // The client is built once and the path rewritten between checks, so each answer can only come
    // from reading the file again at that check.
    Tav::Testing::TempDir dir;
    const auto path = dir / "router.txt";
    FileRouterClient client(path);
    EventRecorder sink;

    // Check posts directly to the sink, so the event is already recorded when Check returns.
    Tav::Testing::WriteFile(path, "required=1.2.3.4\n");
    client.Check(1, sink);
    ASSERT_EQ(sink.events.size(), 1u);
    const auto* first = std::get_if<Events::RouterAnswered>(&sink.events[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->requiredVersion, kV1234);
    EXPECT_FALSE(first->maintenance);
    EXPECT_EQ(first->checkId, 1u);

    // Both fields change here, so a stale read of the first file would fail both expectations.
    Tav::Testing::WriteFile(path, "required=2.0.0.0\nmaintenance=true\n");
    client.Check(2, sink);
    ASSERT_EQ(sink.events.size(), 2u);
    const auto* second = std::get_if<Events::RouterAnswered>(&sink.events[1]);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->requiredVersion, (BuildVersion{2, 0, 0, 0}));
    EXPECT_TRUE(second->maintenance);
    EXPECT_EQ(second->checkId, 2u);

    // Three different failures in a row: an invalid maintenance value, a missing file and a
    // directory at the path; each must give RouterUnreachable, not an exception.
    Tav::Testing::WriteFile(path, "required=2.0.0.0\nmaintenance=soon\n");
    client.Check(3, sink);
    std::filesystem::remove(path);
    client.Check(4, sink);
    std::filesystem::create_directory(path);
    client.Check(5, sink);
    ASSERT_EQ(sink.events.size(), 5u);
    // Events 2, 3 and 4 belong to checks 3, 4 and 5, hence checkId i + 1.
    for (size_t i = 2; i < 5; ++i) {
        const auto* unreachable = std::get_if<Events::RouterUnreachable>(&sink.events[i]);
        ASSERT_NE(unreachable, nullptr) << "event " << i;
        EXPECT_EQ(unreachable->checkId, i + 1);
    }
}

// The fuzzer's seeds are named after their defect; only the "valid..." ones are router files.
TEST(RouterFileSeedsTest, BehaveAsNamed) {
    // The predicate is only "accepted or not"; a seed named "valid..." must be accepted and every
    // other seed rejected.
    Tav::Testing::ExpectSeedsBehaveAsNamed(
        Tav::Testing::SourceFolder(__FILE__) / "testdata/router_file",
        [](std::string_view text) { return ParseRouterFile(text).has_value(); });
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Checks the argument list that a restarting launcher passes on and the Windows quoting of each
 * argument, against outputs written out by hand.
 */
#include "selfupdate/restart_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

using ::testing::ElementsAre;

TEST(RestartArguments, RepeatsEveryOptionDropsAnOldConfirmStartAndAddsTheNewOne) {
    // The old pair sits in the middle: the rest keep their order and the new pair goes last.
    EXPECT_THAT(RestartArguments({"--install", "/games/Halvoria", "--confirm-start", "Local\\old", "--play"}, "NEW"),
                ElementsAre("--install", "/games/Halvoria", "--play", "--confirm-start", "NEW"));
    EXPECT_THAT(RestartArguments({}, "NEW"), ElementsAre("--confirm-start", "NEW"));
    // A trailing "--confirm-start" without a value goes too.
    EXPECT_THAT(RestartArguments({"--play", "--confirm-start"}, "NEW"), ElementsAre("--play", "--confirm-start", "NEW"));
}

// Backslashes are only doubled where a quote follows them, including the closing quote added when
// quoting is needed. An empty argument becomes two quotes.
TEST(QuoteArgument, QuotesOnlyWhatNeedsItTheWayCommandLineToArgvReadsIt) {
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"plain", u"plain"},
        {u"C:\\path\\to\\", u"C:\\path\\to\\"},  // no quotes needed: backslashes stay
        {u"", u"\"\""},
        {u"with space", u"\"with space\""},
        {u"tab\there", u"\"tab\there\""},
        {u"line\nfeed", u"\"line\nfeed\""},
        {u"vertical\vtab", u"\"vertical\vtab\""},
        {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
        {u"C:\\my folder\\", u"\"C:\\my folder\\\\\""},
        {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},  // two backslashes before a quote become five
        {u"a\\b c", u"\"a\\b c\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteArgument(c.in), c.out);
    }
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Checks, case by case, that GameCommandLine quotes the path and adds the arguments after one
 * space, and that SplitCommandLine takes the program name without escapes.
 */
#include "game/process_launcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tav::Launcher {
namespace {

using Args = std::vector<std::string>;

TEST(GameCommandLineTest, QuotesThePathAndAddsArgumentsAfterOneSpace) {
    EXPECT_EQ(GameCommandLine("/games/Halvoria/Halvoria.exe", ""),
              "\"/games/Halvoria/Halvoria.exe\"");
    EXPECT_EQ(GameCommandLine("/games/My Halvoria/Halvoria.exe", "-TavLoginUrl=login -fullscreen"),
              "\"/games/My Halvoria/Halvoria.exe\" -TavLoginUrl=login -fullscreen");
}

// The program name follows its own rule: no escapes, and a quoted name ends at the next quote.
TEST(SplitCommandLineTest, ProgramNameTakesNoEscapes) {
    struct Case {
        std::string_view line;
        Args expected;
    };
    // In the fourth case the backslash before the quote stays literal and the quote ends the name,
    // so rest becomes an argument. In the fifth, a name with no closing quote runs to the end.
    const Case cases[] = {
        {R"("C:\Games\Halvoria.exe")", {R"(C:\Games\Halvoria.exe)"}},
        {R"("C:\My Games\Halvoria.exe" -a "b c")", {R"(C:\My Games\Halvoria.exe)", "-a", "b c"}},
        {R"(C:\Games\Halvoria.exe  -a)", {R"(C:\Games\Halvoria.exe)", "-a"}},
        {R"("C:\dir\"rest x)", {R"(C:\dir\)", "rest", "x"}},
        {R"("unterminated name)", {"unterminated name"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        EXPECT_EQ(SplitCommandLine(c.line), c.expected);
    }
}

}  // namespace
}  // namespace Tav::Launcher

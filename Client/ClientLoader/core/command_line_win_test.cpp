#include "core/command_line.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/text.h"

namespace Tav::Launcher {
namespace {

// The test program's own command line (CTest starts it with its filter and options): the same
// arguments as the C runtime gave main, which splits by the same rules, the program first.
TEST(CommandLineTest, SplitsTheProgramsOwnCommandLineAsTheRuntimeDoes) {
    const auto arguments = CommandLineArguments();
    ASSERT_TRUE(arguments);
    ASSERT_EQ(arguments->size(), static_cast<size_t>(__argc));
    for (int i = 1; i < __argc; ++i) {
        EXPECT_EQ((*arguments)[i], __argv[i]) << i;
    }
    EXPECT_NE((*arguments)[0].find("core_tests"), std::string::npos) << (*arguments)[0];
    EXPECT_TRUE(IsValidUtf8((*arguments)[0]));
}

}  // namespace
}  // namespace Tav::Launcher

/*
 * Tests the strict build-number parser against a table of accepted and rejected texts, and checks
 * that formatting drops leading zeros.
 */
#include "core/build_version.h"

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

TEST(BuildVersionTest, ParsesOnlyFourStrictDecimalParts) {
    struct Case {
        const char* text;
        std::optional<BuildVersion> expected;
    };
    // The cases at the 32-bit edge matter most: 4294967295 is the largest value that parses, and
    // 4294967296 is one above it. The twenty-digit case must be stopped early, before the 64-bit
    // accumulator overflows.
    const Case cases[] = {
        {"1.2.3.4", BuildVersion{1, 2, 3, 4}},
        {"01.2.3.4", BuildVersion{1, 2, 3, 4}},
        {"4294967295.0.0.0", BuildVersion{4294967295u, 0, 0, 0}},
        {"19.10.0.2", BuildVersion{19, 10, 0, 2}},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1..2.3", std::nullopt},
        {"4294967296.0.0.0", std::nullopt},
        {"99999999999999999999.0.0.0", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"", std::nullopt},
        {"a.b.c.d", std::nullopt},
    };
    for (const auto& c : cases) {
        // Streaming c.text names the failing input in the test output.
        EXPECT_EQ(ParseBuildVersion(c.text), c.expected) << c.text;
    }
}

TEST(BuildVersionTest, FormatsWithoutLeadingZeros) {
    EXPECT_EQ(ToString(*ParseBuildVersion("007.0.0.1")), "7.0.0.1");
    EXPECT_EQ(ToString(BuildVersion{4294967295u, 10, 0, 2}), "4294967295.10.0.2");
}

}  // namespace
}  // namespace Tav::Launcher

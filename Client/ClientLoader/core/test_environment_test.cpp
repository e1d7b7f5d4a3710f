/*
 * Table-driven checks that TestEnvironmentName finds the label just before the test zone and
 * refuses every other URL. Each case pairs a URL with the expected name or nothing, and the loop
 * prints the URL when a case fails.
 */
#include "core/test_environment.h"

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

TEST(TestEnvironmentNameTest, FindsTheLabelBeforeTheTestZone) {
    struct Case {
        const char* url;
        std::optional<std::string> expected;
    };
    // The accepted URLs show that ports, queries, fragments, extra labels and upper case do not
    // matter. The refusals cover the zone alone, an empty label, a scheme other than http or
    // https, the suffix followed by another domain or missing its dot, and user info. They also
    // cover a backslash, an underscore, a percent escape, brackets, and a missing scheme or
    // authority.
    const Case cases[] = {
        {"http://download.qa2.test.halvoria-games.com/ue/", "qa2"},
        {"https://login.load-test.test.halvoria-games.com", "load-test"},
        {"http://qa2.test.halvoria-games.com:8080/x", "qa2"},
        {"http://a.b.qa9.test.halvoria-games.com?x#y", "qa9"},
        {"HTTP://DOWNLOAD.QA2.TEST.HALVORIA-GAMES.COM/UE/", "qa2"},  // scheme and host fold
        {"http://x.test.halvoria-games.com", "x"},                  // 25 bytes: the shortest host
        {"http://test.halvoria-games.com/", std::nullopt},          // the zone itself
        {"http://.test.halvoria-games.com/", std::nullopt},         // empty label
        {"http://download..test.halvoria-games.com/", std::nullopt},
        {"ftp://download.qa2.test.halvoria-games.com/", std::nullopt},
        {"http://download.qa2.test.halvoria-games.com.evil.example/", std::nullopt},
        {"http://download.qa2xtest.halvoria-games.com/", std::nullopt},
        {"http://download.halvoria.com/ue/", std::nullopt},
        {"http://localhost/ue/", std::nullopt},
        {"http://user@qa2.test.halvoria-games.com/", std::nullopt},  // user info is refused
        {"http://evil.example\\@qa2.test.halvoria-games.com/", std::nullopt},
        {"http://qa_2.test.halvoria-games.com/", std::nullopt},
        {"http://qa%32.test.halvoria-games.com/", std::nullopt},
        {"http://[::1].test.halvoria-games.com/", std::nullopt},
        {"://qa2.test.halvoria-games.com/", std::nullopt},
        {"qa2.test.halvoria-games.com", std::nullopt},
        {"http:///qa2.test.halvoria-games.com", std::nullopt},  // empty authority
        {"/srv/halvoria/ue/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TestEnvironmentName(c.url), c.expected) << c.url;
    }
}

// One label byte before the dotted suffix is enough for the host rule. An empty label, a label
// with no dot before the zone, and the zone itself are refused.
TEST(TestEnvironmentNameTest, HostRuleNeedsALabelBeforeTheSuffix) {
    EXPECT_TRUE(IsTestEnvironmentHost("x.test.halvoria-games.com"));
    EXPECT_FALSE(IsTestEnvironmentHost(".test.halvoria-games.com"));
    EXPECT_FALSE(IsTestEnvironmentHost("xtest.halvoria-games.com"));
    EXPECT_FALSE(IsTestEnvironmentHost("test.halvoria-games.com"));
}

}  // namespace
}  // namespace Tav::Launcher

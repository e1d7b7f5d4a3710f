#include "window/external_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

TEST(IsAllowedExternalLinkTest, AcceptsOnlyTheListedDomainsOverHttp) {
    const struct {
        const char* uri;
        bool allowed;
    } cases[] = {
        {"https://www.halvoria.com", true},
        {"https://halvoria.com/", true},
        {"http://www.halvoria.com/news?id=1#top", true},
        {"https://account.tarnvik.com/account/deposit", true},
        {"https://store.steampowered.com/search/?term=Halvoria", true},
        {"https://clan.akamai.steamstatic.com/images/1.png", true},
        {"https://discord.gg/halvoria", true},
        {"https://www.youtube.com/watch?v=abcdef1", true},
        {"https://WWW.Reddit.COM/r/Halvoria", true},
        {"https://soundcloud.com?x", true},
        {"https://halvoriaatlas.net#map", true},
        // look-alikes: another last label, a suffix without a dot, the domain inside another
        {"https://www.halvoria.co", false},
        {"https://halvoria.com.evil.example/", false},
        {"https://nothalvoria.com/", false},
        {"https://youtube.com.", false},
        {"https://evil.example/https://www.halvoria.com", false},
        {"https://evil.example?u=https://www.halvoria.com", false},
        // user information, ports, backslashes
        {"https://www.halvoria.com@evil.example/", false},
        {"https://user:pass@www.halvoria.com/", false},
        {"https://www.halvoria.com:8443/", false},
        {"https://www.halvoria.com:443/", false},
        {"https://evil.example\\.halvoria.com/", false},
        // other schemes, case of the scheme, empty hosts
        {"HTTPS://www.halvoria.com/", false},
        {"ftp://www.halvoria.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)//www.halvoria.com", false},
        {"halvoria-launcher://app/index.html", false},
        {"https://", false},
        {"https:///www.halvoria.com", false},
        {"https://?www.halvoria.com", false},
        {"//www.halvoria.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsAllowedExternalLink(c.uri), c.allowed) << c.uri;
    }
}

// The list holds exactly the domains the page's sources link to (the last two labels of every
// https host in links.ts and news.ts, apart from the picture hosts the page only loads images
// from and the video embedding host it only frames).
TEST(IsAllowedExternalLinkTest, ListsExactlyTheDomainsThePageLinksTo) {
    const std::filesystem::path page = TAV_PAGE_SOURCES;
    const std::string sources =
        Testing::ReadFile(page / "links.ts") + Testing::ReadFile(page / "news.ts");
    const std::regex host(R"(https://([a-z0-9.-]+))");
    std::set<std::string> linked;
    for (std::sregex_iterator it(sources.begin(), sources.end(), host), end; it != end; ++it) {
        std::string name = (*it)[1];
        if (name == "i.ytimg.com" || name == "www.youtube-nocookie.com") continue;
        const auto last = name.rfind('.');
        const auto secondLast = name.rfind('.', last - 1);
        linked.insert(secondLast == std::string::npos ? name : name.substr(secondLast + 1));
    }
    const std::set<std::string> listed(kAllowedLinkDomains.begin(), kAllowedLinkDomains.end());
    EXPECT_EQ(listed, linked);
    EXPECT_EQ(listed.size(), kAllowedLinkDomains.size()) << "no domain is listed twice";
}

}  // namespace
}  // namespace Tav::Launcher

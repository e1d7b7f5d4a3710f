// The links the page may open in the player's browser: the page's own addresses, checked again
// here because the page shows news items and videos whose contents come from outside.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <string_view>

namespace Tav::Launcher {

// Every domain the page links to (Client/ClientLoader/page/src/links.ts and news.ts). A host is
// allowed when it is one of these or a subdomain of one.
inline constexpr std::array<std::string_view, 13> kAllowedLinkDomains{
    "halvoria.com",       // the game's web site
    "tarnvik.com",        // the maker's site (account, shop, support)
    "steampowered.com",   // the store's web site
    "steamstatic.com",    // the store's content-delivery host (news pictures)
    "discord.gg",         // chat
    "halvoriawiki.org",   // community sites of the game's players
    "halvoriacodex.net",  //
    "halvoriaatlas.net",  //
    "youtube.com",        // videos
    "twitch.tv",          // live streams
    "facebook.com",       // social network
    "reddit.com",         // discussion forum
    "soundcloud.com",     // audio
};

// True for an "https://" or "http://" URI (exact, lower-case scheme) whose host (up to the first
// "/", "?" or "#") is not empty, holds no "@", ":" or "\" (no user information, no port) and,
// lower-cased, is an allowed domain or ends with "." and one.
[[nodiscard]] bool IsAllowedExternalLink(std::string_view uri);

}  // namespace Tav::Launcher

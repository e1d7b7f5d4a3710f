// The game's news from the store's public news interface (ISteamNews GetNewsForApp, version 2),
// passed to the page unchanged: the launcher neither parses nor caches it.
//
// FetchNews blocks for up to its three attempts and is meant for a worker thread; the window
// starts one detached thread per "news" request. It shares nothing with other threads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace Tav::Launcher {

// Where the news come from. The composition fills in the game's store application id; tests
// point `host` at a local HTTPS server ("127.0.0.1:8443").
struct NewsFeedSettings {
    std::string host = "api.steampowered.com";  // the store's Web API host, port 443 unless named
    std::string appId;                          // the game's store application id
};

// Ten items, full contents, JSON.
[[nodiscard]] std::string NewsRequestUrl(const NewsFeedSettings& settings);

// Limits the HTTP binding of NewsGet applies to each request.
inline constexpr int kNewsTimeoutMs = 10000;  // each of resolve, connect, send and receive
inline constexpr int kNewsAttempts = 3;
inline constexpr std::chrono::milliseconds kNewsPause{3000};  // before the 2nd and the 3rd

// One GET of `url` through the launcher's HTTP layer, every proxy configuration in order (direct,
// the user's named proxy, automatic discovery): the body of the first one that answers 200
// (as far as it could be read), or nothing.
using NewsGet = std::function<std::optional<std::string>(const std::string& url)>;

// Waits `pause`. The default sleeps in millisecond steps until the steady clock has passed the
// moment the wait began plus `pause`.
using NewsPause = std::function<void(std::chrono::milliseconds pause)>;
void SleepSteadily(std::chrono::milliseconds pause);

// Up to three attempts of `get`, with the pause before the second and the third; the first body
// that comes back, or nothing when every attempt failed.
[[nodiscard]] std::optional<std::string> FetchNews(const NewsFeedSettings& settings,
                                                   const NewsGet& get,
                                                   const NewsPause& pause = SleepSteadily);

// What the window runs on its news thread: FetchNews bound to the settings and the HTTP layer.
using NewsFetcher = std::function<std::optional<std::string>()>;

}  // namespace Tav::Launcher

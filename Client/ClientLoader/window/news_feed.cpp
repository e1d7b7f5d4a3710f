#include "window/news_feed.h"

#include <thread>

namespace Tav::Launcher {

std::string NewsRequestUrl(const NewsFeedSettings& settings) {
    return "https://" + settings.host + "/ISteamNews/GetNewsForApp/v2/?appid=" + settings.appId +
           "&count=10&maxlength=0&format=json";
}

void SleepSteadily(std::chrono::milliseconds pause) {
    // Short steps against a fixed end, so that an early wake-up never shortens the pause.
    const auto end = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<std::string> FetchNews(const NewsFeedSettings& settings, const NewsGet& get,
                                     const NewsPause& pause) {
    const std::string url = NewsRequestUrl(settings);
    for (int attempt = 1; attempt <= kNewsAttempts; ++attempt) {
        if (attempt > 1) pause(kNewsPause);
        if (std::optional<std::string> body = get(url)) return body;
    }
    return std::nullopt;
}

}  // namespace Tav::Launcher

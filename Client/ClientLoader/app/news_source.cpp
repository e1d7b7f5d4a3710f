#include "app/news_source.h"

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>

namespace Tav::Launcher {

NewsFeedSettings BuiltInNewsFeed() {
    NewsFeedSettings settings;
    settings.host = TAV_NEWS_HOST;
    settings.appId = TAV_NEWS_APP_ID;
    return settings;
}

NewsFetcher HttpNewsFetcher(std::shared_ptr<IHttpClient> client, NewsFeedSettings settings) {
    return [client = std::move(client), settings = std::move(settings)]() -> std::optional<std::string> {
        if (settings.appId.empty()) {
            return std::nullopt;
        }
        const NewsGet get = [&client](const std::string& url) -> std::optional<std::string> {
            std::string body;
            const HttpResult result = client->Get(
                url, 0,
                [&body](const HttpResponseHead& head, std::span<const char> block) {
                    // A body announced or grown beyond the bound ends the download right there.
                    if ((head.contentLength && *head.contentLength > kMostNewsBytes) ||
                        block.size() > kMostNewsBytes - body.size()) {
                        return false;
                    }
                    body.append(block.data(), block.size());
                    return true;
                },
                std::stop_token{});
            // Half a news answer would reach the page as if it were all of it.
            if (!IsKnownWhole(result) || result.head.status != 200) {
                return std::nullopt;
            }
            return body;
        };
        return FetchNews(settings, get);
    };
}

}  // namespace Tav::Launcher

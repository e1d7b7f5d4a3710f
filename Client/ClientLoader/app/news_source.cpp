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
                [&body](const HttpResponseHead&, std::span<const char> block) {
                    body.append(block.data(), block.size());
                    return true;
                },
                std::stop_token{});
            // The head of a refused or failed request carries no 200; a transfer that broke off
            // after one keeps it.
            if (result.head.status != 200) {
                return std::nullopt;
            }
            return body;
        };
        return FetchNews(settings, get);
    };
}

}  // namespace Tav::Launcher

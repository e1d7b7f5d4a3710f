// The window's news fetcher on the launcher's shared HTTP client: FetchNews with each attempt one
// GET through the client, which tries the proxy configurations in its own order.
//
// The fetcher runs on a detached thread that may outlive the window and Run: it holds a share of
// the client and its own copy of the settings.
#pragma once

#include <memory>

#include "http/http_client.h"
#include "window/news_feed.h"

namespace Tav::Launcher {

// Where this build takes the news from: the store's Web API host and the game's store
// application id, both set when the launcher is built. An empty id means the game has none yet.
[[nodiscard]] NewsFeedSettings BuiltInNewsFeed();

// FetchNews bound to `settings` and `client`. A response other than 200 fails the attempt; a body
// cut short after a 200 is delivered as far as it was read. Without an application id there is
// nothing to ask for: the fetcher gives nothing at once and the page shows that no news came.
[[nodiscard]] NewsFetcher HttpNewsFetcher(std::shared_ptr<IHttpClient> client, NewsFeedSettings settings);

}  // namespace Tav::Launcher

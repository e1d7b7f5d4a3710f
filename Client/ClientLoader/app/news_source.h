// The window's news fetcher on the launcher's shared HTTP client: FetchNews with each attempt one
// GET through the client, which tries the proxy configurations in its own order.
//
// The fetcher runs on a detached thread that may outlive the window and Run: it holds a share of
// the client and its own copy of the settings.
#pragma once

#include <cstddef>
#include <memory>

#include "http/http_client.h"
#include "window/news_feed.h"

namespace Tav::Launcher {

// Where this build takes the news from: the store's Web API host and the game's store
// application id, both set when the launcher is built. An empty id means the game has none yet.
[[nodiscard]] NewsFeedSettings BuiltInNewsFeed();

// The largest news answer handed to the page. The news service sends some tens of KiB for its ten
// items; a body far above that (a broken or hostile answer) would freeze the page that renders it.
inline constexpr std::size_t kMostNewsBytes = 4 * 1024 * 1024;

// FetchNews bound to `settings` and `client`. An attempt brings news only with a 200 whose whole
// body arrived (a length that was met, or chunks up to the last one) and is at most kMostNewsBytes
// long; anything else (another status, a body cut short or without a length, a larger one) fails
// the attempt. Without an application id there is nothing to ask for: the fetcher gives nothing at
// once and the page shows that no news came.
[[nodiscard]] NewsFetcher HttpNewsFetcher(std::shared_ptr<IHttpClient> client, NewsFeedSettings settings);

}  // namespace Tav::Launcher

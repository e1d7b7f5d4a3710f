// PageBridge: the launcher's side of the conversation with its page, apart from the web view
// that carries it. It routes the page's texts (actions, news requests, options messages), keeps
// the latest view until the page says "ready" and posts it again on every "ready", and posts
// options replies and news only as valid UTF-8.
//
// Threads: UI thread only. The callables are called on it, synchronously, and may not destroy
// the bridge.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/launcher_types.h"
#include "core/launcher_view.h"

namespace Tav::Launcher {

class PageBridge {
public:
    // The composition's handler of Ready, Play, RetryPatch and Repair (never News).
    using ActionHandler = std::function<void(UiAction)>;
    // The options handler: a page text that is not an action in, the reply to post or nothing.
    using MessageHandler = std::function<std::optional<std::string>(std::string_view text)>;
    // Starts one news download; its result comes back through OnNews.
    using NewsStarter = std::function<void()>;
    // Posts one JSON text (valid UTF-8) to the page as a message whose data is the parsed value.
    using PostToPage = std::function<void(const std::string& json)>;

    PageBridge(ActionHandler onAction, MessageHandler onMessage, NewsStarter startNews);

    // The web view exists from now on: messages go to `post`. Before it, nothing is posted.
    void Attach(PostToPage post);

    // Writes the view message and keeps it as the latest; posts it when the page is ready.
    void ShowView(const LauncherView& view);

    // One string the page posted, as UTF-8. "ready": ready, post the latest view, then the
    // action Ready. "news": start a download. "play", "retryPatch", "repair": the action. Any
    // other text: the options handler, whose reply is posted when it is valid UTF-8.
    void OnPageText(std::string_view text);

    // The news download's result: the news message, posted even before "ready" (the page asked
    // for it). A body that is not valid UTF-8 is posted as no news.
    void OnNews(const std::optional<std::string>& body);

    [[nodiscard]] bool PageReady() const { return pageReady_; }

private:
    void Post(const std::string& json);

    ActionHandler onAction_;
    MessageHandler onMessage_;
    NewsStarter startNews_;
    PostToPage post_;
    bool pageReady_ = false;
    std::string cachedView_;
};

}  // namespace Tav::Launcher

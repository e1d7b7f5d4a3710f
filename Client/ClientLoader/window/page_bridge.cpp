/*
 * Routes page texts and posts messages to the page. OnPageText parses each text with
 * ParseUiAction; anything that is not an action goes to the options handler. ShowView keeps the
 * newest view message and posts it only once the page is ready, and every "ready" posts it again
 * before the Ready action runs. All output passes through Post, which drops messages until Attach
 * supplies the sink.
 */
#include "window/page_bridge.h"

#include <utility>

#include "core/text.h"
#include "core/view_messages.h"

namespace Tav::Launcher {

PageBridge::PageBridge(ActionHandler onAction, MessageHandler onMessage, NewsStarter startNews)
    : onAction_(std::move(onAction)),
      onMessage_(std::move(onMessage)),
      startNews_(std::move(startNews)) {}

void PageBridge::Attach(PostToPage post) { post_ = std::move(post); }

void PageBridge::ShowView(const LauncherView& view) {
    // The view is stored even before "ready", so a later ShowView replaces an earlier one and only
    // the newest is posted.
    cachedView_ = ViewMessage(view);
    if (pageReady_) Post(cachedView_);
}

void PageBridge::OnPageText(std::string_view text) {
    const std::optional<UiAction> action = ParseUiAction(text);
    if (!action) {
        // Without an options handler, a text that is not an action is dropped silently.
        if (!onMessage_) return;
        const std::optional<std::string> reply = onMessage_(text);
        // The page parses what it receives; a reply it cannot read is not sent at all.
        if (reply && IsValidUtf8(*reply)) Post(*reply);
        return;
    }
    switch (*action) {
        case UiAction::Ready:
            pageReady_ = true;
            // A reloaded page asks again: it gets the latest view again.
            if (!cachedView_.empty()) Post(cachedView_);
            if (onAction_) onAction_(UiAction::Ready);
            return;
        case UiAction::News:
            if (startNews_) startNews_();
            return;
        case UiAction::Play:
        case UiAction::RetryPatch:
        case UiAction::Repair:
            if (onAction_) onAction_(*action);
            return;
    }
}

void PageBridge::OnNews(const std::optional<std::string>& body) {
    // An invalid body becomes nullopt, so NewsMessage builds the same no-news message as a failed
    // download.
    Post(NewsMessage(body && IsValidUtf8(*body) ? body : std::nullopt));
}

void PageBridge::Post(const std::string& json) {
    // Before Attach, messages are dropped, not queued; only the cached view survives, and it is
    // posted on the next "ready".
    if (post_) post_(json);
}

}  // namespace Tav::Launcher

/*
 * Tests PageBridge through BridgeFixture, which attaches a recording page and records every
 * action, options text, news start and posted JSON. The cases cover the exact-match routing of
 * texts, the UTF-8 filter on options replies and news, and the caching of the newest view until
 * "ready". They also check the reposting of that view on each "ready", and the dropping of
 * messages when no web view or no handler exists.
 */
#include "window/page_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/view_messages.h"

namespace Tav::Launcher {
namespace {

// A bridge attached to a recording page, with recording handlers. The options handler answers
// "options" with `reply` and ignores everything else.
struct BridgeFixture {
    std::vector<UiAction> actions;
    std::vector<std::string> optionTexts;
    std::vector<std::string> posted;
    int newsStarts = 0;
    // This is a mutable field, so a test can change what the options handler returns between
    // calls.
    std::optional<std::string> reply = R"({"type":"options"})";
    // Members are initialized in declaration order, so the recorders exist before the bridge whose
    // lambdas write to them through `this`.
    PageBridge bridge{
        [this](UiAction action) { actions.push_back(action); },
        [this](std::string_view text) -> std::optional<std::string> {
            optionTexts.emplace_back(text);
            if (text == "options") return reply;
            return std::nullopt;
        },
        [this] { ++newsStarts; }};

    // Attaching in the constructor means every post from a fixture's bridge lands in `posted`.
    BridgeFixture() {
        bridge.Attach([this](const std::string& json) { posted.push_back(json); });
    }
};

LauncherView ViewIn(Phase phase, std::string error = "") {
    LauncherView view;
    view.phase = phase;
    view.error = std::move(error);
    return view;
}

// Matching is exact and case-sensitive: "Play", " play", the quoted "\"news\"" and "" all fall
// through to the options handler, as does any JSON. Only the five exact words act.
TEST(PageBridgeTest, RoutesEachPageText) {
    const struct {
        const char* text;
        std::vector<UiAction> actions;
        int newsStarts;
        std::vector<std::string> optionTexts;
    } cases[] = {
        {"play", {UiAction::Play}, 0, {}},
        {"retryPatch", {UiAction::RetryPatch}, 0, {}},
        {"repair", {UiAction::Repair}, 0, {}},
        {"ready", {UiAction::Ready}, 0, {}},
        {"news", {}, 1, {}},
        {"options", {}, 0, {"options"}},
        {"Play", {}, 0, {"Play"}},
        {" play", {}, 0, {" play"}},
        {"\"news\"", {}, 0, {"\"news\""}},
        {"", {}, 0, {""}},
        {"{\"type\":\"setOptions\"}", {}, 0, {"{\"type\":\"setOptions\"}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case gets a fresh fixture, so counts and the ready flag do not carry over between
        // cases.
        BridgeFixture f;
        f.bridge.OnPageText(c.text);
        EXPECT_EQ(f.actions, c.actions);
        EXPECT_EQ(f.newsStarts, c.newsStarts);
        EXPECT_EQ(f.optionTexts, c.optionTexts);
    }
}

// There are three calls. The first posts the reply. The second gets nothing from the handler. The
// third gets a reply holding the byte \xff, which is never valid UTF-8, so it is dropped; only one
// message is posted.
TEST(PageBridgeTest, PostsOptionsRepliesOnlyWhenTheyAreValidUtf8) {
    BridgeFixture f;
    f.bridge.OnPageText("options");
    f.bridge.OnPageText("setOptions?");  // ignored by the handler: nothing to post
    f.reply = "{\"type\":\"options\",\"x\":\"\xff\"}";
    f.bridge.OnPageText("options");
    EXPECT_THAT(f.posted, testing::ElementsAre(R"({"type":"options"})"));
}

// Two views shown before "ready" post nothing; "ready" then posts only the newer one (patching),
// before the Ready action.
TEST(PageBridgeTest, KeepsTheLatestViewUntilReadyAndPostsItOnEveryReady) {
    BridgeFixture f;
    f.bridge.ShowView(ViewIn(Phase::checkingRouter));
    f.bridge.ShowView(ViewIn(Phase::patching));
    EXPECT_TRUE(f.posted.empty()) << "nothing reaches a page that is not ready";
    EXPECT_FALSE(f.bridge.PageReady());

    // The view is posted before the action, so a restart confirmation sees a page in use.
    f.bridge.OnPageText("ready");
    EXPECT_TRUE(f.bridge.PageReady());
    EXPECT_THAT(f.posted, testing::ElementsAre(ViewMessage(ViewIn(Phase::patching))));
    EXPECT_THAT(f.actions, testing::ElementsAre(UiAction::Ready));

    // The page is already ready, so this view is posted at once; the second "ready" posts it
    // again, giving three entries.
    f.bridge.ShowView(ViewIn(Phase::ready));
    f.bridge.OnPageText("ready");  // the page reloaded
    EXPECT_THAT(f.posted, testing::ElementsAre(ViewMessage(ViewIn(Phase::patching)),
                                               ViewMessage(ViewIn(Phase::ready)),
                                               ViewMessage(ViewIn(Phase::ready))));
}

// With no view cached, "ready" still sets the flag and runs the action, but posts nothing.
TEST(PageBridgeTest, ReadyWithoutAViewPostsNothingButStillActs) {
    BridgeFixture f;
    f.bridge.OnPageText("ready");
    EXPECT_TRUE(f.posted.empty());
    EXPECT_THAT(f.actions, testing::ElementsAre(UiAction::Ready));
}

// A failure naming a path that is not UTF-8 still moves the page to patchFailed.
TEST(PageBridgeTest, AViewWithInvalidUtf8IsPostedWithReplacementCharacters) {
    BridgeFixture f;
    f.bridge.OnPageText("ready");
    // The lone \xe4 is followed by "n", not a continuation byte, so it is invalid. The posted
    // error carries the three-byte replacement character EF BF BD in its place.
    f.bridge.ShowView(ViewIn(Phase::patchFailed, "cannot write /games/\xe4ndern.pak"));
    ASSERT_EQ(f.posted.size(), 1u);
    EXPECT_THAT(f.posted[0], testing::HasSubstr("\"phase\":\"patchFailed\""));
    EXPECT_THAT(f.posted[0],
                testing::HasSubstr("\"error\":\"cannot write /games/\xef\xbf\xbdndern.pak\""));
}

// News ignores the ready flag. A null body and the truncated sequence \xc3 both become
// {"ok":false,"body":""}.
TEST(PageBridgeTest, PostsNewsEvenBeforeReadyAndInvalidBodiesAsNoNews) {
    BridgeFixture f;
    f.bridge.OnNews(std::string("{\"appnews\":{}}"));
    f.bridge.OnNews(std::nullopt);
    f.bridge.OnNews(std::string("{\"title\":\"\xc3\"}"));
    EXPECT_THAT(f.posted,
                testing::ElementsAre(R"({"type":"news","ok":true,"body":"{\"appnews\":{}}"})",
                                     R"({"type":"news","ok":false,"body":""})",
                                     R"({"type":"news","ok":false,"body":""})"));
}

TEST(PageBridgeTest, PostsNothingBeforeTheWebViewExists) {
    std::vector<UiAction> actions;
    // The null options handler and null news starter make "options" and "news" no-ops.
    PageBridge bridge([&](UiAction action) { actions.push_back(action); }, nullptr, nullptr);
    bridge.ShowView(ViewIn(Phase::ready));
    bridge.OnPageText("ready");
    bridge.OnPageText("options");  // no options handler: ignored
    bridge.OnPageText("news");     // no news starter: ignored
    // No sink is attached yet, so everything here is dropped, yet "ready" still reaches the action
    // handler.
    bridge.OnNews(std::nullopt);
    EXPECT_THAT(actions, testing::ElementsAre(UiAction::Ready));
    std::vector<std::string> posted;
    bridge.Attach([&](const std::string& json) { posted.push_back(json); });
    // After Attach, a new "ready" posts the view cached from before; the earlier posts are not
    // replayed.
    bridge.OnPageText("ready");
    EXPECT_THAT(posted, testing::ElementsAre(ViewMessage(ViewIn(Phase::ready))));
}

}  // namespace
}  // namespace Tav::Launcher

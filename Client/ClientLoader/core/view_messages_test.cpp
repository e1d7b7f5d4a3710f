/*
 * These tests pin the exact JSON the launcher sends to its page and the action words it accepts
 * back. ViewMessage output is compared whole for several views, which fixes member order,
 * escaping, and the trailing members that appear only when set. Two helpers cut a single member
 * out of a message, for the tables on string escaping and on patchPercent rounding. NewsMessage
 * and ParseUiAction each get their own table.
 */
#include "core/view_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace Tav::Launcher {
namespace {

// A mid-patch view, used as the base for several cases. Its fraction of 0.425 is written as 42.5.
LauncherView PatchingView() {
    LauncherView view;
    view.phase = Phase::patching;
    view.patchFraction = 0.425;
    view.installedVersion = "19.10.0.1";
    view.requiredVersion = "19.10.0.2";
    return view;
}

// One whole-message case: a name printed on failure, the view, and the exact JSON expected.
struct ViewCase {
    const char* name;
    LauncherView view;
    std::string json;
};

// The expected texts show what an unset member becomes: false, an empty string, or a null
// patchPercent.
TEST(ViewMessageTest, WritesEveryMemberInFixedOrder) {
    LauncherView ready;
    ready.phase = Phase::ready;
    ready.canPlay = true;
    ready.canRepair = true;
    ready.repairStatus = "complete";
    ready.installedVersion = "1.2.3.4";
    ready.requiredVersion = "1.2.3.4";

    LauncherView failed;
    failed.phase = Phase::patchFailed;
    failed.canRetryPatch = true;
    failed.repairStatus = "failed";
    failed.maintenance = true;
    failed.requiredVersion = "1.2.3.5";
    failed.error = "The update ended at 1.2.3.4 instead of 1.2.3.5.";

    LauncherView unknownPhase;
    // A value outside the Phase enumerators must still give a phase name, and it is written as
    // idle.
    unknownPhase.phase = static_cast<Phase>(99);

    // Each copy sets one group of optional members. These are appended after error only when
    // present, so every earlier member stays the same. A bytesPerSecond of 0 is still written,
    // because presence decides, not the value. `comparing` is written only when it is true.
    LauncherView measured = PatchingView();
    measured.bytesPerSecond = 12400000;
    measured.secondsLeft = 185;
    LauncherView stalled = PatchingView();
    stalled.bytesPerSecond = 0;
    LauncherView limited = PatchingView();
    limited.downloadLimit = 5000000;
    LauncherView comparing = PatchingView();
    comparing.comparing = true;

    const std::vector<ViewCase> cases = {
        {"patching", PatchingView(),
         R"({"type":"view","phase":"patching","canPlay":false,"canRetryPatch":false,)"
         R"("canRepair":false,"repairStatus":"","maintenance":false,"patchPercent":42.5,)"
         R"("installedVersion":"19.10.0.1","requiredVersion":"19.10.0.2","error":""})"},
        {"ready without fraction", ready,
         R"({"type":"view","phase":"ready","canPlay":true,"canRetryPatch":false,)"
         R"("canRepair":true,"repairStatus":"complete","maintenance":false,"patchPercent":null,)"
         R"("installedVersion":"1.2.3.4","requiredVersion":"1.2.3.4","error":""})"},
        {"failed repair in maintenance", failed,
         R"({"type":"view","phase":"patchFailed","canPlay":false,"canRetryPatch":true,)"
         R"("canRepair":false,"repairStatus":"failed","maintenance":true,"patchPercent":null,)"
         R"("installedVersion":"","requiredVersion":"1.2.3.5",)"
         R"("error":"The update ended at 1.2.3.4 instead of 1.2.3.5."})"},
        {"patching with speed and time left", measured,
         R"({"type":"view","phase":"patching","canPlay":false,"canRetryPatch":false,)"
         R"("canRepair":false,"repairStatus":"","maintenance":false,"patchPercent":42.5,)"
         R"("installedVersion":"19.10.0.1","requiredVersion":"19.10.0.2","error":"",)"
         R"("bytesPerSecond":12400000,"secondsLeft":185})"},
        {"patching with a stalled download", stalled,
         R"({"type":"view","phase":"patching","canPlay":false,"canRetryPatch":false,)"
         R"("canRepair":false,"repairStatus":"","maintenance":false,"patchPercent":42.5,)"
         R"("installedVersion":"19.10.0.1","requiredVersion":"19.10.0.2","error":"",)"
         R"("bytesPerSecond":0})"},
        {"patching under a download limit, speed not yet known", limited,
         R"({"type":"view","phase":"patching","canPlay":false,"canRetryPatch":false,)"
         R"("canRepair":false,"repairStatus":"","maintenance":false,"patchPercent":42.5,)"
         R"("installedVersion":"19.10.0.1","requiredVersion":"19.10.0.2","error":"",)"
         R"("downloadLimit":5000000})"},
        {"comparing installed files", comparing,
         R"({"type":"view","phase":"patching","canPlay":false,"canRetryPatch":false,)"
         R"("canRepair":false,"repairStatus":"","maintenance":false,"patchPercent":42.5,)"
         R"("installedVersion":"19.10.0.1","requiredVersion":"19.10.0.2","error":"",)"
         R"("comparing":true})"},
        {"unknown phase", unknownPhase,
         R"({"type":"view","phase":"idle","canPlay":false,"canRetryPatch":false,)"
         R"("canRepair":false,"repairStatus":"","maintenance":false,"patchPercent":null,)"
         R"("installedVersion":"","requiredVersion":"","error":""})"},
    };
    // On a mismatch, the case name tells which view failed.
    for (const ViewCase& c : cases) {
        EXPECT_EQ(ViewMessage(c.view), c.json) << c.name;
    }
}

TEST(ViewMessageTest, WritesEveryPhaseName) {
    // Each phase must appear as its full name followed by a comma. This proves the value is
    // matched whole, not as a prefix, and that phase is never the last member.
    const std::vector<std::pair<Phase, std::string>> cases = {
        {Phase::idle, "idle"},
        {Phase::checkingSelfUpdate, "checkingSelfUpdate"},
        {Phase::restartingForSelfUpdate, "restartingForSelfUpdate"},
        {Phase::checkingRouter, "checkingRouter"},
        {Phase::routerUnreachable, "routerUnreachable"},
        {Phase::patching, "patching"},
        {Phase::patchFailed, "patchFailed"},
        {Phase::ready, "ready"},
        {Phase::confirmingLaunch, "confirmingLaunch"},
        {Phase::launching, "launching"},
        {Phase::gameRunning, "gameRunning"},
    };
    for (const auto& [phase, name] : cases) {
        LauncherView view;
        view.phase = phase;
        EXPECT_NE(ViewMessage(view).find(R"("phase":")" + name + R"(",)"), std::string::npos)
            << name;
    }
}

// The error member's text, between its quotes.
std::string EncodedError(const std::string& error) {
    // A default view writes no optional member, so error is last and only the closing brace
    // follows it. The substring keeps the value's quotes.
    LauncherView view;
    view.error = error;
    const std::string json = ViewMessage(view);
    const std::string head = R"("error":)";
    const size_t start = json.find(head) + head.size();
    return json.substr(start, json.size() - start - 1);
}

TEST(ViewMessageTest, EncodesStringsByteByByte) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\Games\Halvoria)", R"("C:\\Games\\Halvoria")"},
        {"line\nnext", R"("line\u000anext")"},
        {"tab\tcr\r", R"("tab\u0009cr\u000d")"},
        {std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"Fehler: Datei \xc3\xa4nderbar \xe2\x82\xac", "\"Fehler: Datei \xc3\xa4nderbar \xe2\x82\xac\""},
        {"/ and '", R"("/ and '")"},
        {"\"\\\xc3\xb8\n", R"("\"\\)" "\xc3\xb8" R"(\u000a")"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(EncodedError(text), encoded) << text;
    }
}

// A patchFailed message naming a path that is not UTF-8 still reaches the page as a view: every
// ill-formed sequence of every text becomes U+FFFD; valid text next to it is kept.
TEST(ViewMessageTest, ReplacesInvalidUtf8InEveryText) {
    // Each text is repaired on its own. The stray FF and the cut-off C3 each become one
    // replacement. The encoded surrogate becomes three, because ED accepts only 80 to 9F next. The
    // E4 lead is followed by "n" instead of a continuation byte, so it becomes one replacement,
    // and the valid C3 A4 later in the text is kept.
    LauncherView view;
    view.phase = Phase::patchFailed;
    view.repairStatus = "fail\xff";
    view.installedVersion = "1.2\xc3";
    view.requiredVersion = "\xed\xa0\x80";
    view.error = "cannot write /games/\xe4ndern/\xc3\xa4.pak";
    EXPECT_EQ(ViewMessage(view),
              "{\"type\":\"view\",\"phase\":\"patchFailed\",\"canPlay\":false,"
              "\"canRetryPatch\":false,\"canRepair\":false,\"repairStatus\":\"fail\xef\xbf\xbd\","
              "\"maintenance\":false,\"patchPercent\":null,"
              "\"installedVersion\":\"1.2\xef\xbf\xbd\","
              "\"requiredVersion\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\","
              "\"error\":\"cannot write /games/\xef\xbf\xbdndern/\xc3\xa4.pak\"}");
}

// The patchPercent member's text.
std::string PatchPercent(std::optional<double> fraction) {
    // installedVersion always follows patchPercent, so the number runs up to the next comma.
    LauncherView view;
    view.patchFraction = fraction;
    const std::string json = ViewMessage(view);
    const std::string head = R"("patchPercent":)";
    const size_t start = json.find(head) + head.size();
    return json.substr(start, json.find(',', start) - start);
}

TEST(ViewMessageTest, WritesPatchPercentWithAtMostOneDecimal) {
    const double inf = std::numeric_limits<double>::infinity();
    // Without a finite fraction the member is null. Otherwise the fraction is clamped to 0..1 and
    // rounded in tenths of a percent, with halves going away from zero. 0.0005 is 0.5 per mille,
    // which rounds to 1 and is written as 0.1, while 0.00049 rounds to 0. 0.99951 rounds up to
    // 100, negative inputs clamp to 0, and -0.0 is written as 0.
    const std::vector<std::pair<std::optional<double>, std::string>> cases = {
        {std::nullopt, "null"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
        {0.0, "0"},
        {-0.0, "0"},
        {-0.5, "0"},
        {0.00049, "0"},
        {0.0005, "0.1"},
        {0.001, "0.1"},
        {0.425, "42.5"},
        {0.5, "50"},
        {1.0 / 3.0, "33.3"},
        {2.0 / 3.0, "66.7"},
        {0.999, "99.9"},
        {0.99951, "100"},
        {1.0, "100"},
        {7.5, "100"},
    };
    // A failing case prints its fraction, or "none" when the optional is empty.
    for (const auto& [fraction, text] : cases) {
        EXPECT_EQ(PatchPercent(fraction), text) << (fraction ? std::to_string(*fraction) : "none");
    }
}

TEST(NewsMessageTest, CarriesTheBodyAsAString) {
    // `ok` says only whether a body was given, so an empty body still reports true. The body is
    // escaped like any string, so a JSON answer arrives as one string, with its own quotes and
    // backslashes escaped once more.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, R"({"type":"news","ok":false,"body":""})"},
        {std::string(), R"({"type":"news","ok":true,"body":""})"},
        {std::string(R"({"appnews":{"newsitems":[{"title":"Patch \"19\""}]}})"),
         R"({"type":"news","ok":true,"body":"{\"appnews\":{\"newsitems\":[{\"title\":\"Patch \\\"19\\\"\"}]}}"})"},
        {std::string("a\r\n\tb"), R"({"type":"news","ok":true,"body":"a\u000d\u000a\u0009b"})"},
    };
    for (const auto& [body, json] : cases) {
        EXPECT_EQ(NewsMessage(body), json) << json;
    }
}

TEST(ParseUiActionTest, AcceptsOnlyTheExactWords) {
    // Only the five exact words are actions. Changed case, surrounding spaces, quotes, a trailing
    // NUL within the string's length and a JSON wrapper are all refused.
    const std::vector<std::pair<std::string, std::optional<UiAction>>> cases = {
        {"ready", UiAction::Ready},
        {"play", UiAction::Play},
        {"retryPatch", UiAction::RetryPatch},
        {"repair", UiAction::Repair},
        {"news", UiAction::News},
        {"Play", std::nullopt},
        {" play", std::nullopt},
        {"play ", std::nullopt},
        {"\"play\"", std::nullopt},
        {"retrypatch", std::nullopt},
        {"options", std::nullopt},
        {"", std::nullopt},
        {std::string("play\0", 5), std::nullopt},
        {R"({"type":"play"})", std::nullopt},
    };
    // A failing case prints the text it tried.
    for (const auto& [text, action] : cases) {
        EXPECT_EQ(ParseUiAction(text), action) << text;
    }
}

}  // namespace
}  // namespace Tav::Launcher

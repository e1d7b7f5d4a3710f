// The launcher's side of the page vocabulary: the JSON texts it sends (the view after every
// controller event, the news after a news request) and the page's plain request texts that are
// actions.
//
// JSON written here is compact, with members in a fixed order. Strings are written byte by byte:
// a double quote and a backslash get a backslash before them, every byte below 0x20 becomes
// "\u00" and two lower-case hex digits, every other byte (0x7F and multi-byte UTF-8 included) is
// copied unchanged. The view's texts are made valid UTF-8 first (every ill-formed sequence becomes
// U+FFFD); the news body is not checked.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/launcher_types.h"
#include "core/launcher_view.h"

namespace Tav::Launcher {

// {"type":"view","phase":...,"canPlay":...,"canRetryPatch":...,"canRepair":...,
//  "repairStatus":...,"maintenance":...,"patchPercent":...,"installedVersion":...,
//  "requiredVersion":...,"error":...}
// patchPercent is null without a finite fraction; otherwise the fraction clamped to 0..1 in
// percent, rounded to one decimal (halves away from zero), in the shortest form that reads back
// as the same number (42.5, 33.3, 100). An unknown phase is written as "idle". Invalid UTF-8 in
// the texts (a path or a system error text in `error`) is replaced by U+FFFD, so the message
// always parses.
[[nodiscard]] std::string ViewMessage(const LauncherView& view);

// {"type":"news","ok":true,"body":"..."} with the news answer as received, carried as a string;
// {"type":"news","ok":false,"body":""} when there is none.
[[nodiscard]] std::string NewsMessage(const std::optional<std::string>& body);

// The action a page request names: "ready", "play", "retryPatch", "repair" or "news", compared
// exactly. Any other text is not an action (it belongs to the options handler).
[[nodiscard]] std::optional<UiAction> ParseUiAction(std::string_view text);

}  // namespace Tav::Launcher

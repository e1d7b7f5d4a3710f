// The restart command of a launcher that has replaced itself: the same options as the running
// launcher plus one "--confirm-start" naming the event the new launcher signals once it is up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

// Every confirm-start event name begins with this (30 characters), followed by 32 lower-case hex
// digits. The confirming side signals no other name, so the option cannot reach unrelated events.
inline constexpr std::string_view kConfirmStartPrefix = "Local\\HalvoriaLauncherStarted-";
inline constexpr std::string_view kConfirmStartOption = "--confirm-start";

// True for kConfirmStartPrefix followed by exactly 32 lower-case hex digits, the only names the
// restart ever makes.
[[nodiscard]] bool IsConfirmStartName(std::string_view name);

// The new launcher's arguments (without the program name): `ownArguments` in order, minus every
// "--confirm-start" together with the argument after it, then "--confirm-start" and `eventName`.
[[nodiscard]] std::vector<std::string> RestartArguments(const std::vector<std::string>& ownArguments,
                                                        std::string_view eventName);

// One argument quoted for a Windows command line, the inverse of CommandLineToArgvW: returned
// unchanged when it is not empty and holds none of space, tab, LF, VT and double quote; otherwise
// in double quotes, with each run of n backslashes before a double quote written as 2n + 1
// backslashes and the quote, and n backslashes at the end as 2n.
[[nodiscard]] std::u16string QuoteArgument(std::u16string_view argument);

}  // namespace Tav::Launcher

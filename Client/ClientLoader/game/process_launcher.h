// The portable half of starting the game: its command line as the Windows launcher forms it,
// and the Windows rules that split a command line into arguments (what CommandLineToArgvW gives
// the game). The platform's IProcessLauncher (PosixProcessLauncher here) builds on these.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

// One line of UTF-8 text for the launcher log; the composition passes the log's sink.
using LogLine = std::function<void(std::string_view line)>;

// The message of a launch whose argument string is not valid UTF-8.
inline constexpr std::string_view kInvalidGameArgumentsMessage =
    "The game arguments are not valid UTF-8.";

// A double quote, the executable path, a double quote and, when `arguments` is not empty, one
// space and `arguments` unchanged.
[[nodiscard]] std::string GameCommandLine(const std::filesystem::path& executable,
                                          std::string_view arguments);

// Splits an argument string by the Windows rules: arguments are separated by spaces and tabs
// outside double quotes; 2n backslashes before a quote give n backslashes and the quote opens
// or closes a quoted part; 2n+1 backslashes before a quote give n backslashes and a literal
// quote; backslashes anywhere else are literal; a doubled quote inside a quoted part gives a
// literal quote and ends the quoted part. "" alone is an empty argument.
[[nodiscard]] std::vector<std::string> SplitArguments(std::string_view arguments);

// Splits a whole command line as CommandLineToArgvW does: the program name first (up to the
// next quote when it starts with one, else up to a space or tab, with no escapes), then
// SplitArguments of the rest.
[[nodiscard]] std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace Tav::Launcher

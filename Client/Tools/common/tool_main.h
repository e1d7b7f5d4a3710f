// The entry point of the command-line tools, the same on every system: each tool defines
// ToolMain, and the platform's main hands it the arguments after the program name as UTF-8
// (Linux: argv as given; Windows: the wide command line, converted at this edge, so that folder
// names such as "Spiele Ø" arrive intact whatever the code page).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

// The tool's work; its result is the process exit code.
int ToolMain(const std::vector<std::string>& arguments);

// True when standard error is a terminal (for progress drawn in place).
[[nodiscard]] bool StandardErrorIsTerminal();

// A path named on the command line: from UTF-8, or (Linux only) the name's own bytes when they
// are not UTF-8.
[[nodiscard]] inline std::filesystem::path ToolPath(std::string_view text) {
    return Tav::Launcher::IsValidUtf8(text) ? Tav::Launcher::PathFromUtf8(text)
                                            : std::filesystem::path(std::string(text));
}

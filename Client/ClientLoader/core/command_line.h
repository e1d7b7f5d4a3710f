// The program's own command line on Windows, split as the system splits it.
//
// Windows hands a program one UTF-16 command line; CommandLineToArgvW splits it by the rules every
// Windows program is started with (quotes, backslashes before quotes), and each argument becomes
// UTF-8 here, the text the rest of the launcher works in. Linux has no counterpart: there main's
// arguments are already the bytes the program was given.
//
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Tav::Launcher {

// GetCommandLineW split by CommandLineToArgvW, each argument in UTF-8, the program's own name
// first (platform file, Windows only). Nothing when the system cannot split it or an argument is
// not valid UTF-16 (an unpaired surrogate).
[[nodiscard]] std::optional<std::vector<std::string>> CommandLineArguments();

}  // namespace Tav::Launcher

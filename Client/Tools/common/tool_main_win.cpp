// Windows: the entry point is wmain (linked with -municode); the arguments are the process's
// command line as CommandLineToArgvW splits it, each in UTF-8.
#include <io.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "tool_main.h"

bool StandardErrorIsTerminal() {
    return ::_isatty(::_fileno(stderr)) != 0;
}

int wmain(int, wchar_t**) {
    std::optional<std::vector<std::string>> arguments = Tav::Launcher::CommandLineArguments();
    if (!arguments || arguments->empty()) {
        std::fprintf(stderr, "the command line is not valid UTF-16\n");
        return 2;
    }
    arguments->erase(arguments->begin());
    return ToolMain(*arguments);
}

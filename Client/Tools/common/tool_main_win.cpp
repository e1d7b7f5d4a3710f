// Windows: the entry point is wmain (linked with -municode); the arguments are the process's
// command line as CommandLineToArgvW splits it, each in UTF-8. DLLs come from System32 only.
#include <io.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/system_dll_search_win.h"
#include "tool_main.h"

bool StandardErrorIsTerminal() {
    return ::_isatty(::_fileno(stderr)) != 0;
}

int wmain(int, wchar_t**) {
    // Before any delay-loaded system library is used: never from the tool's own folder.
    Tav::Launcher::RestrictDllSearchToSystem32();
    std::optional<std::vector<std::string>> arguments = Tav::Launcher::CommandLineArguments();
    if (!arguments || arguments->empty()) {
        std::fprintf(stderr, "the command line is not valid UTF-16\n");
        return 2;
    }
    arguments->erase(arguments->begin());
    return ToolMain(*arguments);
}

// Windows: wmain (linked with -municode) receives the command line split by the system's rules
// in UTF-16; each argument becomes UTF-8 here.
#include <io.h>

#include <cstdio>
#include <string_view>

#include "core/text.h"
#include "tool_main.h"

bool StandardErrorIsTerminal() {
    return ::_isatty(::_fileno(stderr)) != 0;
}

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::u16string_view wide(reinterpret_cast<const char16_t*>(argv[i]), std::char_traits<wchar_t>::length(argv[i]));
        std::string utf8 = Tav::Launcher::WideToUtf8(wide);
        if (utf8.empty() && !wide.empty()) {
            std::fprintf(stderr, "argument %d is not valid UTF-16\n", i);
            return 2;
        }
        arguments.push_back(std::move(utf8));
    }
    return ToolMain(arguments);
}

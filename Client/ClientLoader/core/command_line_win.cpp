/*
 * Splits the process's UTF-16 command line with CommandLineToArgvW and converts each argument to
 * UTF-8. Any argument that fails to convert voids the whole result.
 */
#include "core/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string_view>

#include "core/text.h"

namespace Tav::Launcher {

std::optional<std::vector<std::string>> CommandLineArguments() {
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (split == nullptr) {
        return std::nullopt;
    }
    // Starts as an empty vector, so a line that splits into zero arguments gives an empty list
    // rather than nothing.
    std::optional<std::vector<std::string>> arguments(std::in_place);
    for (int i = 0; i < count; ++i) {
        const std::u16string_view wide(reinterpret_cast<const char16_t*>(split[i]), std::wcslen(split[i]));
        std::string utf8 = WideToUtf8(wide);
        // An empty result from a non-empty argument is taken as a failed conversion. The loop
        // breaks rather than returns, so LocalFree still runs.
        if (utf8.empty() && !wide.empty()) {
            arguments.reset();
            break;
        }
        arguments->push_back(std::move(utf8));
    }
    ::LocalFree(split);
    return arguments;
}

}  // namespace Tav::Launcher

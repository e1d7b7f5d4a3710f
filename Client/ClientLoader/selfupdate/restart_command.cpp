/*
 * Builds the restart command. It checks confirm-start event names, rebuilds the argument list with
 * one fresh confirm-start pair, and quotes each argument for a Windows command line.
 */
#include "selfupdate/restart_command.h"

namespace Tav::Launcher {

bool IsConfirmStartName(std::string_view name) {
    // The length is checked first: 30 prefix characters plus 32 digits make 62. Upper-case digits
    // are refused.
    if (name.size() != kConfirmStartPrefix.size() + 32 || !name.starts_with(kConfirmStartPrefix)) return false;
    for (const char c : name.substr(kConfirmStartPrefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::vector<std::string> RestartArguments(const std::vector<std::string>& ownArguments, std::string_view eventName) {
    std::vector<std::string> arguments;
    for (size_t i = 0; i < ownArguments.size(); ++i) {
        if (ownArguments[i] == kConfirmStartOption) {
            // A trailing option with no value moves i past the end, which ends the loop.
            ++i;  // and its value
            continue;
        }
        arguments.push_back(ownArguments[i]);
    }
    arguments.emplace_back(kConfirmStartOption);
    arguments.emplace_back(eventName);
    return arguments;
}

std::u16string QuoteArgument(std::u16string_view argument) {
    if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
        return std::u16string(argument);
    }
    std::u16string quoted = u"\"";
    size_t backslashes = 0;
    for (const char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // Before a quote, the pending backslashes are doubled and one more escapes the quote,
            // so two become five.
            quoted.append(2 * backslashes + 1, u'\\');
        } else {
            quoted.append(backslashes, u'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // Closing backslashes are doubled so that they cannot escape the final quote.
    quoted.append(2 * backslashes, u'\\');
    return quoted + u"\"";
}

}  // namespace Tav::Launcher

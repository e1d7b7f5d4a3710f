/*
 * Builds the game's command line the way the Windows launcher does, and splits a command line back
 * into arguments by the Windows rules. SplitCommandLine takes the program name by its own simpler
 * rule and passes the rest to SplitArguments. SplitArguments makes one left-to-right pass per
 * argument and tracks only whether it is inside quotes.
 */
#include "game/process_launcher.h"

namespace Tav::Launcher {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string GameCommandLine(const std::filesystem::path& executable, std::string_view arguments) {
    std::string line = "\"" + executable.string() + "\"";
    if (!arguments.empty()) {
        line += ' ';
        line += arguments;
    }
    return line;
}

std::vector<std::string> SplitArguments(std::string_view text) {
    std::vector<std::string> arguments;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && IsBlank(text[pos])) {
            ++pos;
        }
        // Trailing blanks end the loop here, so "a  " gives one argument and no empty one after
        // it.
        if (pos == text.size()) {
            break;
        }
        std::string argument;
        bool quoted = false;
        while (pos < text.size() && (quoted || !IsBlank(text[pos]))) {
            if (text[pos] == '\\') {
                size_t backslashes = 0;
                while (pos < text.size() && text[pos] == '\\') {
                    ++backslashes;
                    ++pos;
                }
                if (pos < text.size() && text[pos] == '"') {
                    // Three backslashes and a quote give one backslash and a literal quote; two
                    // give one backslash and leave the quote to open or close a quoted part.
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument.push_back('"');
                        ++pos;
                    }
                    // An even run leaves the quote to the branch below.
                } else {
                    argument.append(backslashes, '\\');
                }
                continue;
            }
            if (text[pos] == '"') {
                ++pos;
                // Example: "a""b" c opens a quote, adds a, turns "" into a literal quote and
                // closes. b follows, the next quote reopens, and the rest gives a"b c.
                if (quoted && pos < text.size() && text[pos] == '"') {
                    // A doubled quote inside a quoted part: one literal quote, and the quoted
                    // part ends (the shell's rule, which differs from the C runtime's).
                    argument.push_back('"');
                    ++pos;
                    quoted = false;
                } else {
                    quoted = !quoted;
                }
                continue;
            }
            argument.push_back(text[pos++]);
        }
        // This runs even when nothing was appended, which is how "" becomes an empty argument.
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::vector<std::string> SplitCommandLine(std::string_view text) {
    std::string program;
    size_t pos = 0;
    if (!text.empty() && text[0] == '"') {
        const size_t close = text.find('"', 1);
        // For "ab" x the closing quote is at 3, so the length is 2 and pos becomes 4. With no
        // closing quote, npos takes the rest as the name.
        program = std::string(text.substr(1, close == std::string_view::npos ? close : close - 1));
        pos = close == std::string_view::npos ? text.size() : close + 1;
    } else {
        while (pos < text.size() && !IsBlank(text[pos])) {
            ++pos;
        }
        program = std::string(text.substr(0, pos));
    }
    std::vector<std::string> arguments{std::move(program)};
    // Text right after the closing quote starts the next argument: "C:\dir\"rest x gives C:\dir\,
    // rest and x.
    for (std::string& argument : SplitArguments(text.substr(pos))) {
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace Tav::Launcher

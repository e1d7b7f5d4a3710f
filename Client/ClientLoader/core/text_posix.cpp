#include <cstring>
#include <string>

#include "core/text.h"

namespace Tav::Launcher {

std::string SystemErrorText(int code) {
    char buffer[256] = {};
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    std::string out = text != nullptr ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
        out.pop_back();
    }
    // glibc names unknown codes "Unknown error N"; treat that as no description.
    if (out.empty() || out.rfind("Unknown error", 0) == 0) {
        return "system error " + std::to_string(code);
    }
    return out;
}

}  // namespace Tav::Launcher

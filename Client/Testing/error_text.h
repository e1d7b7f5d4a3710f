// What a call throws, as text, so that tests can compare whole failure messages.
#pragma once

#include <exception>
#include <string>

namespace Tav::Testing {

// Runs `call` and returns the what() of the exception it throws, or "(no error)".
template <typename F>
std::string ErrorText(F&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace Tav::Testing

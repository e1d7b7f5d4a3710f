#include <windows.h>

#include <string>

#include "core/text.h"

namespace Tav::Launcher {

std::string SystemErrorText(int code) {
    // The system message table in the default language; inserts are ignored because the
    // launcher has no arguments to give them.
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string out;
    if (length != 0 && buffer != nullptr) {
        out = WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
    }
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
        out.pop_back();
    }
    if (out.empty()) {
        // Printed as the unsigned DWORD the system uses, so HRESULT-style codes read as usual.
        return "Windows error " + std::to_string(static_cast<unsigned long>(static_cast<DWORD>(code)));
    }
    return out;
}

}  // namespace Tav::Launcher

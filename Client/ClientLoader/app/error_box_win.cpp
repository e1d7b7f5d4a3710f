#include "app/error_box_win.h"

#include <windows.h>

#include <string>

#include "core/text.h"

namespace Tav::Launcher {

void ShowError(std::string_view message, bool quiet) {
    if (!quiet) {
        // A text that is not UTF-8 becomes an empty box rather than none.
        const std::u16string wide = Utf8ToWide(message);
        const std::wstring text(wide.begin(), wide.end());
        // With MB_OK the one answer of a shown box is IDOK; anything else means it was not shown.
        if (::MessageBoxW(nullptr, text.c_str(), L"Halvoria", MB_OK | MB_ICONERROR) == IDOK) {
            return;
        }
    }
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) {
        return;
    }
    std::string line(message);
    line += '\n';
    DWORD written = 0;
    (void)::WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace Tav::Launcher

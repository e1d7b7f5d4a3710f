// tav-fakegame on Windows: the arguments as CommandLineToArgvW splits the process's command line
// (what the game of the launcher sees), and the working folder, both in UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "fake_game.h"

namespace {

std::string Utf8(const wchar_t* text, int length) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    }
    return out;
}

}  // namespace

int main() {
    Tav::FakeGame::Start start;
    start.pid = ::GetCurrentProcessId();
    std::wstring cwd(32768, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    if (length > 0 && length < cwd.size()) {
        start.cwd = Utf8(cwd.data(), static_cast<int>(length));
    }
    int count = 0;
    if (wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count); arguments != nullptr) {
        for (int i = 0; i < count; ++i) {
            start.arguments.push_back(Utf8(arguments[i], static_cast<int>(std::wstring(arguments[i]).size())));
        }
        ::LocalFree(arguments);
    }
    return Tav::FakeGame::Run(start);
}

/*
 * Runs under Wine and starts Linux programs through their Z: drive paths without keeping their
 * handles. Start launches a private Xvfb on a random free display and waits for its lock file. Run
 * then starts "env DISPLAY=:N ... wine explorer /desktop=NAME" so the program's windows land on a
 * named desktop tied to that display. Windows and WaitForWindows open that desktop by name and
 * filter its top-level windows through Collect and a Search record. The destructor kills the
 * processes that own launcher or dialog windows still on the desktop.
 */
#include "Testing/wine_desktop_win.h"

#include <random>
#include <stdexcept>
#include <utility>

namespace Tav::Testing {

namespace {

// Any successful attribute read counts as existing, whether the path is a file or a folder.
bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Starts a Linux program by its path under Wine's Z: drive; the handle is of no use (Wine cannot
// wait for it) and is closed at once.
bool StartLinuxProgram(const std::wstring& program, std::wstring commandLine, const std::filesystem::path* output) {
    // Only when `output` is given is an inheritable handle made, used for both standard output and
    // error, and inheritance turned on. Without it, the child keeps the default handles. The
    // function returns false if the file cannot be created or the process cannot start.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (output != nullptr) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        file = ::CreateFileW(output->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = file;
        startup.hStdError = file;
    }
    PROCESS_INFORMATION process{};
    // The program path is passed separately, so the command line's first word ("Xvfb", "env") only
    // becomes the child's argv[0].
    const BOOL started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, output != nullptr,
                                          0, nullptr, nullptr, &startup, &process);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    if (!started) return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

struct Search {
    std::wstring className;
    std::wstring title;
    std::vector<HWND> found;
};

// The class must match exactly, and the title only when one was asked for; names are read into
// 256-unit buffers. Returning TRUE in every case keeps the enumeration going over all windows.
BOOL CALLBACK Collect(HWND window, LPARAM data) {
    auto& search = *reinterpret_cast<Search*>(data);
    wchar_t name[256] = {};
    ::GetClassNameW(window, name, 256);
    if (search.className != name) return TRUE;
    if (!search.title.empty()) {
        wchar_t title[256] = {};
        ::GetWindowTextW(window, title, 256);
        if (search.title != title) return TRUE;
    }
    search.found.push_back(window);
    return TRUE;
}

}  // namespace

std::unique_ptr<WineDesktop> WineDesktop::Start() {
    const std::wstring xvfb = L"Z:\\usr\\bin\\Xvfb";
    // A missing Xvfb, wine or env yields nothing, which lets the test skip instead of fail.
    if (!Exists(xvfb) || !Exists(L"Z:\\usr\\bin\\wine") || !Exists(L"Z:\\usr\\bin\\env")) return nullptr;
    std::random_device random;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Displays are drawn from 200 to 899 at random, with up to five tries.
        const int display = 200 + static_cast<int>(random() % 700);
        const std::wstring number = std::to_wstring(display);
        // Wine shows no Unix socket, so the server's lock file tells that it has started; it
        // listens a moment later, well before a Wine program started on it needs it.
        const std::wstring lock = L"Z:\\tmp\\.X" + number + L"-lock";
        // A number whose lock file or socket already exists is taken by another server, so another
        // number is tried.
        if (Exists(lock) || Exists(L"Z:\\tmp\\.X11-unix\\X" + number)) continue;
        // With -terminate the server exits once its last client leaves, which is how it ends; a
        // failed start gives up at once rather than trying another number.
        if (!StartLinuxProgram(xvfb, L"Xvfb :" + number + L" -screen 0 1280x800x24 -nolisten tcp -terminate",
                               nullptr)) {
            return nullptr;
        }
        // The lock file is polled up to 200 times at 50 ms (10 s); if it never shows up, another
        // number is tried. The desktop name follows the number, so display 345 gives
        // "tav-desktop-345".
        for (int wait = 0; wait < 200 && !Exists(lock); ++wait) ::Sleep(50);
        if (Exists(lock)) {
            ::Sleep(500);
            return std::unique_ptr<WineDesktop>(new WineDesktop(display, L"tav-desktop-" + number));
        }
    }
    return nullptr;
}

WineDesktop::~WineDesktop() {
    // A program the test left running (a failed expectation) is ended, so that its desktop, and
    // with it the Xvfb, goes.
    const HDESK desktop = ::OpenDesktopW(name_.c_str(), 0, FALSE, GENERIC_ALL);
    // A desktop that can no longer be opened has nothing left on it to end.
    if (desktop == nullptr) return;
    struct All {
        static BOOL CALLBACK Each(HWND window, LPARAM data) {
            reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
            return TRUE;
        }
    };
    std::vector<HWND> windows;
    ::EnumDesktopWindows(desktop, &All::Each, reinterpret_cast<LPARAM>(&windows));
    ::CloseDesktop(desktop);
    const DWORD own = ::GetCurrentProcessId();
    for (const HWND window : windows) {
        wchar_t name[256] = {};
        ::GetClassNameW(window, name, 256);
        // Only launcher windows and standard dialog windows (class "#32770") are considered. An
        // unknown owner (id 0) and this process itself are skipped, and the rest are ended with
        // exit code 99.
        if (std::wstring(name) != L"HalvoriaLauncherWindow" && std::wstring(name) != L"#32770") continue;
        DWORD id = 0;
        ::GetWindowThreadProcessId(window, &id);
        if (id == 0 || id == own) continue;
        if (const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
            ::TerminateProcess(process, 99);
            ::CloseHandle(process);
        }
    }
}

void WineDesktop::Run(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                      const std::filesystem::path& output, const std::vector<std::wstring>& environment) {
    // The words are joined unquoted, which is why arguments and variables must not contain spaces.
    // Display 345 with C:\t\a.exe gives "env DISPLAY=:345 /usr/bin/wine explorer
    // /desktop=tav-desktop-345,1280x800 C:\t\a.exe".
    std::wstring line = L"env DISPLAY=:" + std::to_wstring(display_);
    for (const std::wstring& variable : environment) line += L" " + variable;
    line += L" /usr/bin/wine explorer /desktop=" + name_ + L",1280x800 " + program.native();
    for (const std::wstring& argument : arguments) line += L" " + argument;
    if (!StartLinuxProgram(L"Z:\\usr\\bin\\env", line, &output)) {
        throw std::runtime_error("cannot start the program on the test's Wine desktop");
    }
}

// If the desktop cannot be opened, for example before the program has created it, the result is
// empty.
std::vector<HWND> WineDesktop::Windows(const std::wstring& className) const {
    Search search{className, {}, {}};
    if (const HDESK desktop = ::OpenDesktopW(name_.c_str(), 0, FALSE, GENERIC_ALL)) {
        ::EnumDesktopWindows(desktop, &Collect, reinterpret_cast<LPARAM>(&search));
        ::CloseDesktop(desktop);
    }
    return search.found;
}

// The desktop is reopened on each 50 ms round because it may not exist until the program has
// started. There is always at least one search, even with a zero timeout, and an empty list is
// returned at the deadline.
std::vector<HWND> WineDesktop::WaitForWindows(const std::wstring& className, const std::wstring& title,
                                              std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Search search{className, title, {}};
        if (const HDESK desktop = ::OpenDesktopW(name_.c_str(), 0, FALSE, GENERIC_ALL)) {
            ::EnumDesktopWindows(desktop, &Collect, reinterpret_cast<LPARAM>(&search));
            ::CloseDesktop(desktop);
        }
        if (!search.found.empty() || std::chrono::steady_clock::now() >= deadline) return search.found;
        ::Sleep(50);
    }
}

}  // namespace Tav::Testing

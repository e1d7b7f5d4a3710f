#include "game/process_launcher_win.h"

#include <windows.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.h"

namespace Tav::Launcher {

namespace {

// Waits for the game in slices of 250 ms, so that a stop request is seen within one slice; any
// end of the wait but a time-out (the game ended, or the wait failed) is the game's end.
void Watch(std::stop_token stop, EventLoop& loop, IEventSink& sink, PostGate& gate, HANDLE process) {
    for (;;) {
        const DWORD waited = ::WaitForSingleObject(process, 250);
        if (waited != WAIT_TIMEOUT) {
            (void)gate.Post(loop, sink, Events::GameExited{});
            break;
        }
        if (stop.stop_requested()) {
            break;
        }
    }
    ::CloseHandle(process);
}

}  // namespace

WindowsProcessLauncher::WindowsProcessLauncher(EventLoop& loop, std::filesystem::path executable, LogLine log)
    : loop_(loop), executable_(std::move(executable)), log_(std::move(log)) {}

// No GameExited after this point; then the jthread asks the watcher to stop and joins it. The
// game keeps running.
WindowsProcessLauncher::~WindowsProcessLauncher() { gate_.Close(); }

void WindowsProcessLauncher::Launch(const std::string& arguments, IEventSink& sink) {
    // 1. One game at a time: an earlier watcher has posted its GameExited already, so this is
    //    short.
    if (watcher_.joinable()) {
        watcher_.join();
    }

    // 2. The arguments as UTF-16; text that is not UTF-8 starts nothing.
    if (!IsValidUtf8(arguments)) {
        sink.OnEvent(Events::LaunchFailed{std::string(kInvalidGameArgumentsMessage)});
        return;
    }
    const std::u16string wideArguments = Utf8ToWide(arguments);

    // 3. The command line: the quoted executable path and, when there are any, the arguments.
    std::wstring commandLine = L"\"" + executable_.wstring() + L"\"";
    if (!wideArguments.empty()) {
        commandLine += L' ';
        commandLine.append(reinterpret_cast<const wchar_t*>(wideArguments.data()), wideArguments.size());
    }

    // 4. The log line, in UTF-8.
    if (log_) {
        const std::u16string_view line(reinterpret_cast<const char16_t*>(commandLine.data()), commandLine.size());
        log_("Starting the game: " + WideToUtf8(line));
    }

    // 5. The game runs in its own folder; CreateProcessW may write into the command line.
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    const std::wstring folder = executable_.parent_path().wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(executable_.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
        // 7. The system's reason, read before anything else can change it.
        const DWORD error = ::GetLastError();
        sink.OnEvent(Events::LaunchFailed{"Cannot start " + PathForMessage(executable_) + ": " +
                                          SystemErrorText(static_cast<int>(error))});
        return;
    }

    // 6. Started: the watcher owns the process handle from here.
    ::CloseHandle(process.hThread);
    sink.OnEvent(Events::GameStarted{});
    try {
        watcher_ = std::jthread([&loop = loop_, &sink, &gate = gate_, handle = process.hProcess](
                                    std::stop_token stop) { Watch(stop, loop, sink, gate, handle); });
    } catch (const std::system_error&) {
        // No watcher can follow this game. Rather than leave the controller waiting for an end
        // that it would never hear of, report the end now; the running game is left alone.
        ::CloseHandle(process.hProcess);
        loop_.Post(sink, Events::GameExited{});
    }
}

}  // namespace Tav::Launcher

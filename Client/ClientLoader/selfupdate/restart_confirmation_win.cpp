// The restart handshake on Windows: a named manual-reset event that the old launcher creates and
// the new one sets, and the new launcher started with CreateProcessW.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/text.h"
#include "selfupdate/restart_command.h"
#include "selfupdate/restart_confirmation.h"

namespace Tav::Launcher {
namespace {

std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// Closes a handle at the end of its scope.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

}  // namespace

std::optional<std::string> MakeConfirmStartName() {
    uint32_t numbers[4] = {};
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(numbers), sizeof numbers,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return std::nullopt;
    }
    std::string name(kConfirmStartPrefix);
    for (const uint32_t number : numbers) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(number));
        name += hex;
    }
    return name;
}

struct ConfirmedLauncher::State {
    mutable std::mutex mutex;
    HANDLE process = nullptr;
};

ConfirmedLauncher::ConfirmedLauncher() : state_(std::make_unique<State>()) {}

ConfirmedLauncher::~ConfirmedLauncher() {
    if (state_->process != nullptr) ::CloseHandle(state_->process);
}

bool ConfirmedLauncher::Kept() const {
    const std::lock_guard lock(state_->mutex);
    return state_->process != nullptr;
}

std::optional<int> ConfirmedLauncher::WaitForEnd() {
    HANDLE process = nullptr;
    {
        const std::lock_guard lock(state_->mutex);
        process = state_->process;
    }
    if (process == nullptr) return std::nullopt;
    DWORD code = 1;
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(process, &code)) return 1;
    return static_cast<int>(code);
}

bool RestartAndConfirm(const std::filesystem::path& executable, const std::vector<std::string>& ownArguments,
                       int64_t timeoutMs, ConfirmedLauncher* keep) {
    // 1. The event: a fresh name, created here and nowhere before (an existing one is refused).
    const std::optional<std::string> name = MakeConfirmStartName();
    if (!name) return false;
    const std::wstring eventName = Wide(Utf8ToWide(*name));
    const HandleCloser event{::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str())};
    if (event.handle == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) return false;

    // 2. The command line: the executable, our own options without an earlier confirm-start,
    //    then "--confirm-start" and the new name, each quoted by the Windows rules.
    const std::wstring program = executable.wstring();
    std::wstring commandLine = Wide(QuoteArgument(std::u16string(program.begin(), program.end())));
    for (const std::string& argument : RestartArguments(ownArguments, *name)) {
        const std::u16string wide = Utf8ToWide(argument);
        if (wide.empty() && !argument.empty()) return false;  // not UTF-8: nothing is started
        commandLine += L' ';
        commandLine += Wide(QuoteArgument(wide));
    }

    // 3. The new launcher, with this launcher's environment and current folder, inheriting nothing.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &started)) {
        return false;
    }
    const HandleCloser thread{started.hThread};
    HandleCloser process{started.hProcess};

    // 4. The event or the end of the process, whichever comes first, within the time-out.
    const HANDLE waitFor[2] = {event.handle, process.handle};
    const auto timeout = static_cast<DWORD>(std::clamp<int64_t>(timeoutMs, 0, INFINITE - 1));
    if (::WaitForMultipleObjects(2, waitFor, FALSE, timeout) == WAIT_OBJECT_0) {
        if (keep != nullptr) {
            const std::lock_guard lock(keep->state_->mutex);
            keep->state_->process = std::exchange(process.handle, nullptr);
        }
        return true;
    }
    ::TerminateProcess(process.handle, 1);
    (void)::WaitForSingleObject(process.handle, 10000);
    // 5. The handles close at the end of their scopes.
    return false;
}

void ConfirmStart(std::string_view eventName) {
    // Only an event of the launcher's own kind, named exactly as the restart names them, never an
    // unrelated one named on the command line (an event of another program that merely shares the
    // prefix included).
    if (!IsConfirmStartName(eventName)) return;
    const std::wstring name = Wide(Utf8ToWide(eventName));
    const HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (event == nullptr) return;
    ::SetEvent(event);
    ::CloseHandle(event);
}

}  // namespace Tav::Launcher

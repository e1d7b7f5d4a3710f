// The launcher's entry point on Windows: makes the process per-monitor DPI aware, works out the
// start-up options from "site.txt" beside the executable and the command line, shows the usage in
// the error box when they are incomplete, and otherwise runs the launcher in a single-threaded
// COM apartment.
//
// Nothing is created before the options are known to be valid: no data folder, no log.
#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/error_box_win.h"
#include "app/launcher_run.h"
#include "app/running_executable_win.h"
#include "core/command_line.h"
#include "core/launcher_options.h"
#include "core/system_dll_search_win.h"
#include "core/test_environment.h"

namespace {

using namespace Tav::Launcher;

// Per-monitor DPI awareness, version 2. Looked up at run time: the call exists from Windows 10
// 1703 on and not every SDK's headers declare it; the context is the documented value -4. Where
// it is missing or fails, the launcher runs with the system's scaling.
void BecomePerMonitorDpiAware() {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) {
        return;
    }
    const auto set = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    if (set != nullptr) {
        (void)set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
    }
}

// The folder of the running executable; empty when the system cannot say, which then simply finds
// no site.txt.
std::filesystem::path ExecutableFolder() {
    std::error_code error;
    return RunningExecutable(error).parent_path();
}

// COM for this thread as a single-threaded apartment, for as long as the object lives.
class ComApartment {
public:
    ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) {
            ::CoUninitialize();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    [[nodiscard]] bool Ready() const { return SUCCEEDED(result_); }

private:
    HRESULT result_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything else: DLLs loaded by name come from System32 only, so that none planted
    // beside the executable runs inside it.
    RestrictDllSearchToSystem32();

    // 1. Per-monitor DPI awareness; a failure is ignored.
    BecomePerMonitorDpiAware();

    bool play = false;
    try {
        // 2. The options: site.txt beside the executable, the command line split as Windows splits
        //    it (the program name dropped), the site's defaults, then the parse.
        const std::optional<std::vector<std::string>> commandLine = CommandLineArguments();
        std::vector<std::string> given;
        if (commandLine && !commandLine->empty()) {
            given.assign(commandLine->begin() + 1, commandLine->end());
        }
        const SiteArguments completed =
            AddSiteDefaults(given, ReadSiteFile(ExecutableFolder()), TestEnvironmentName);
        const std::optional<LauncherOptions> options =
            commandLine ? ParseLauncherOptions(completed.arguments) : std::nullopt;

        // 3. Invalid options: the usage, whatever the mode (the options say none yet).
        if (!options) {
            ShowError(kUsageText);
            return 1;
        }
        play = options->play;

        // 4. COM for this thread; without it, 1 and no message.
        const ComApartment com;
        if (!com.Ready()) {
            return 1;
        }

        // 5. The run; 6. COM ends as `com` goes.
        return Run(*options, completed.site.value_or(std::string()), given);
    } catch (const std::exception& error) {
        // An unattended run never waits for a click on a box.
        ShowError(error.what(), play);
        return 1;
    }
}

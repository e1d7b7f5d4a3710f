#include "app/launcher_run.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/error_box_win.h"
#include "app/launcher_settings.h"
#include "app/message_window_event_pump_win.h"
#include "app/news_source.h"
#include "app/play_mode.h"
#include "app/progress_log.h"
#include "app/running_executable_win.h"
#include "app/run_composition.h"
#include "app/run_figures.h"
#include "core/component_interfaces.h"
#include "core/event_loop.h"
#include "core/launcher_controller.h"
#include "core/launcher_log.h"
#include "core/text.h"
#include "game/options_message.h"
#include "game/process_launcher_win.h"
#include "game/registry_store_win.h"
#include "game/stored_client_settings.h"
#include "http/download_budget.h"
#include "http/win_http_client_win.h"
#include "patching/folder_in_use.h"
#include "patching/install_build.h"
#include "patching/local_manifest_patcher.h"
#include "published/failover_published_files.h"
#include "router/file_router_client.h"
#include "router/udp_router_client.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/exe_self_updater.h"
#include "selfupdate/file_version.h"
#include "selfupdate/restart_confirmation.h"
#include "window/page_resources.h"
#include "window/web_view_window_win.h"

namespace Tav::Launcher {

namespace {

// Said in the error box and the log by a run without --play in a build without the WebView2 SDK:
// nothing that would pretend to be a window is shown.
constexpr std::string_view kNoWindowText =
    "This build of the launcher has no window yet; start it with --play to update and start the "
    "game without one.";

// The thread's message loop, until the quit message (the window's, or the pump's, destruction).
void RunMessageLoop() {
    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

}  // namespace

int Run(const LauncherOptions& options, const std::string& site,
        const std::vector<std::string>& givenArguments, const RunTimings& timings) {
    // 1. The event loop, and the message-only window that pumps it from this thread's message
    //    loop while the run has no launcher window (play mode without a web view).
    auto eventLoop = std::make_unique<EventLoop>();
    auto pump = std::make_unique<MessageWindowEventPump>(*eventLoop);
    std::optional<int> playOutcome;
    // The launcher window (step 9), or none: the play mode ends the run through whichever pumps.
    // Other threads (the self-updater's close) see it only as the handle to post to, cleared
    // before the window goes.
    std::unique_ptr<WebViewWindow> window;
    std::atomic<HWND> closeTarget = nullptr;

    // 2. The router client.
    RunComponents components;
    components.router = MakeRouterClient(*eventLoop, options);

    // 3. One HTTP client, shared by everything that downloads: the default URL policy, and the
    //    player's download limit from the launcher's settings, one budget for all downloads.
    const HttpClientFactory makeHttpClient = [](HttpClientSettings settings) {
        return std::make_shared<WinHttpClient>(std::move(settings));
    };
    RunDownloads downloads = MakeRunDownloads(site, makeHttpClient);

    // 4. The self-updater: once the new launcher has confirmed its start, this run ends as
    //    closing the window would (exit 0). Its worker asks for that by closing the window or,
    //    without one, the pump's window, which only posts; the reason is logged on this thread
    //    once the loop has returned. In play mode the new launcher is kept, to be waited for at
    //    step 19.
    std::atomic<bool> replaced = false;
    ConfirmedLauncher newLauncher;
    SelfUpdaterChoice selfUpdate = MakeSelfUpdater(
        *eventLoop, options, givenArguments, downloads, RunningExecutable,
        [](const std::filesystem::path&) { return std::string(); },
        [&replaced, &pump, &closeTarget] {
            // The self-updater's worker: only posts (to the window, or without one to the
            // pump's window, which lives until the workers have stopped).
            replaced = true;
            if (const HWND target = closeTarget.load(); target != nullptr) {
                ::PostMessageW(target, WM_CLOSE, 0, 0);
            } else {
                pump->Close();
            }
        },
        options.play ? &newLauncher : nullptr);
    components.selfUpdater = std::move(selfUpdate.updater);

    // 5. The patcher; the log's file is made at step 6, before any operation runs.
    components.patcher = MakePatcher(*eventLoop, options, downloads, LaunchLog(LauncherLogFile(site)));

    // 6. The log, with the run's opening lines.
    const LogSink log = OpenRunLog(options, site, selfUpdate.offReason, downloads);
    if (!options.play && !WebViewWindowAvailable()) {
        log(std::string(kNoWindowText));
        ShowError(kNoWindowText);
        return kExitNoWindow;
    }

    // 7. The process launcher; an absolute game executable stands alone.
    components.processLauncher = std::make_unique<WindowsProcessLauncher>(
        *eventLoop, options.installFolder / options.gameExecutable, log);

    // 8. The game's options, in the current user's registry.
    components.optionsStore = std::make_unique<CurrentUserRegistryStore>();
    components.clientSettings = std::make_unique<StoredClientSettings>(*components.optionsStore, site);

    // 9. The window with its web view. Play mode goes on without one when it cannot be made (as
    //    on a machine without a desktop), the way the Linux launcher plays without a display;
    //    any other run reports the failure (exit 1).
    LauncherController* controller = nullptr;
    StartConfirmation confirmation(options.confirmStartEvent);
    if (WebViewWindowAvailable()) {
        // The loader beside the executable, the shell, detached threads and the message box are
        // the defaults; the web view's failure also goes to the log, for support to read.
        WebViewWindow::Services windowServices;
        windowServices.logFailure = [&log](const std::string& text) {
            // One log line: the box's paragraphs become sentences side by side.
            std::string line = text;
            for (std::size_t at = line.find("\n\n"); at != std::string::npos; at = line.find("\n\n")) {
                line.replace(at, 2, " ");
            }
            log("The launcher's page could not start: " + line);
        };
        window = std::make_unique<WebViewWindow>(
            ::GetModuleHandleW(nullptr), kPageResources, options.play,
            PageActions(log, *eventLoop, controller, confirmation),
            [&]() -> std::optional<int64_t> {
                eventLoop->RunDue();
                return eventLoop->NextTimerDelay();
            },
            OptionsHandler(downloads, *components.clientSettings, log),
            HttpNewsFetcher(MakeNewsHttpClient(makeHttpClient, downloads.budget), BuiltInNewsFeed()),
            std::move(windowServices));
        try {
            // The show command the process was started with (STARTUPINFO), as wWinMain's.
            window->Create(SW_SHOWDEFAULT);
        } catch (const std::runtime_error& error) {
            if (!options.play) {
                log(std::string("The launcher stopped on an error: ") + error.what());
                throw;
            }
            log(std::string("The launcher window is not available (") + error.what() +
                "); play mode goes on without it.");
            window.reset();
        }
    }

    // 10. The wake handler: posts the wake message to the window, or without one to the pump's
    //     window.
    if (window) {
        closeTarget = window->Window();
        eventLoop->SetWakeHandler([target = window->Window()] { ::PostMessageW(target, kWakeMessage, 0, 0); });
    } else {
        pump->Attach();
    }

    // 11. The view: logged, shown in the window, then in play mode one step of it. Without a
    //     window nothing shows the bar (the log tells each tenth of an update) and there is no page
    //     to say "ready": a launcher started by one that replaced itself confirms its start once
    //     its first view is shown.
    ViewJournal journal(log);
    ProgressLog progressLog(log, SteadyMilliseconds, {});
    JournaledSelfUpdater journaledSelfUpdater(*components.selfUpdater, journal);
    auto finish = [&](int code) {
        // The play mode's first outcome is the run's.
        if (!playOutcome) {
            playOutcome = code;
            log("Play mode ends with exit code " + std::to_string(code));
        }
        if (window) {
            window->RequestClose();
        } else {
            pump->Close();
        }
    };
    auto view = MakeRunView(RunViewSteps{
        options, downloads, journal, confirmation, controller, *eventLoop,
        [&]() -> ProgressLog* { return window ? nullptr : &progressLog; },
        [&](const LauncherView& shown) {
            if (!window) return false;
            window->ShowView(shown);
            return true;
        },
        finish});

    // 12. The controller with every component.
    components.controller = MakeController(options, timings, components, journaledSelfUpdater, *eventLoop, *view);
    controller = components.controller.get();

    // 13. The web view, with its profile in the site's data folder.
    if (window) {
        window->StartWebView(WebViewDataFolder(site));
    }

    // 14. Started with the installed build, delivered at the first pump.
    eventLoop->Post(*controller, Events::Started{ReadInstalledVersion(options.installFolder)});

    // 15. The message loop, until the window is gone (closed by the player, by the play mode's
    //     outcome, by the self-updater, or after a failure) or, without a window, until the pump's
    //     window is gone. A play-mode run whose web view failed goes on without the page: the
    //     pump takes over from the window.
    RunMessageLoop();
    if (window && window->WebViewFailed()) {
        if (options.play && window->FatalError().empty() && !playOutcome && !replaced) {
            log("Play mode goes on without the launcher's page.");
            closeTarget = nullptr;
            eventLoop->SetWakeHandler({});
            window.reset();
            pump->Attach();
            if (replaced) {
                pump->Close();  // the new launcher confirmed while the window was going
            }
            confirmation.ConfirmOnce();
            // The window's timer went with it: the pump looks at the event loop at once.
            ::PostMessageW(pump->Window(), MessageWindowEventPump::kWakeMessage, 0, 0);
            RunMessageLoop();
        }
    }
    if (replaced) {
        log("Launcher update: the new launcher confirmed its start; this launcher closes");
    }

    // 16. No more wakes; a worker still inside one has left it.
    eventLoop->SetWakeHandler({});
    pump->Detach();

    // 17. The exit code; an exception that stopped the pump leaves Run after the teardown. The
    //     window's fatal error is shown unless in play mode, where the log tells it.
    const std::exception_ptr failure = pump->Failure();
    const std::string fatalError = window ? window->FatalError() : std::string();
    int exitCode = RunExitCode(playOutcome, fatalError, window && window->WebViewFailed(), log);
    if (!fatalError.empty()) {
        ShowError(fatalError, options.play);
    }
    if (!failure && !newLauncher.Kept()) {
        log("Launcher exits with code " + std::to_string(exitCode));
    }

    // 18. Teardown; each component stops and waits for its workers. The controller goes after
    //     them, since a worker's events name it, and the event loop last.
    view.reset();
    closeTarget = nullptr;
    window.reset();
    components.TearDown(downloads);
    pump.reset();
    eventLoop.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }

    // 19. A play run that restarted into a newer launcher reports that launcher's outcome, so a
    //     script sees how the play went: this one waits for it and ends with its exit code.
    exitCode = ExitCodeAfterNewLauncher(newLauncher, exitCode, log);
    return exitCode;
}

}  // namespace Tav::Launcher

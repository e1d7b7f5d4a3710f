#include "app/launcher_run.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include "app/glib_event_pump_posix.h"
#include "app/launcher_settings.h"
#include "app/news_source.h"
#include "app/play_mode.h"
#include "app/progress_log.h"
#include "app/run_composition.h"
#include "app/run_figures.h"
#include "app/test_controls_posix.h"
#include "core/component_interfaces.h"
#include "core/event_loop.h"
#include "core/launcher_controller.h"
#include "core/launcher_log.h"
#include "core/text.h"
#include "game/options_message.h"
#include "game/process_launcher_posix.h"
#include "game/registry_store_posix.h"
#include "game/stored_client_settings.h"
#include "http/curl_http_client_posix.h"
#include "http/download_budget.h"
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
#include "window/web_view_window_posix.h"

namespace Tav::Launcher {

namespace {

// What ends the main loop, and with which play-mode outcome.
struct RunEnd {
    GMainLoop* mainLoop = nullptr;
    LogSink log;
    bool play = false;
    std::optional<int> playOutcome;
    // With a window, the run ends as the window closes; the main loop is then GTK's.
    GtkWebViewWindow* window = nullptr;
    void Quit() {
        if (window != nullptr) {
            window->RequestClose();
        } else {
            g_main_loop_quit(mainLoop);
        }
    }
    // The play mode's first outcome is the run's.
    void Finish(int code, std::string_view why = {}) {
        if (!playOutcome) {
            playOutcome = code;
            log("Play mode ends with exit code " + std::to_string(code) + std::string(why));
        }
        Quit();
    }
    // SIGINT or SIGTERM: the run ends as closing the window would. A play-mode run stopped
    // before its outcome did not play: a script that ends a hung run must not read success.
    void Stop(const char* signal) {
        log(std::string("Launcher stopped by ") + signal);
        if (play) {
            Finish(kExitStopped, std::string(": stopped by ") + signal + " before the run had its outcome");
        } else {
            Quit();
        }
    }
};

// Ends the run from another thread (the self-updater's worker, once the new launcher has
// confirmed): an idle source carries the request to the main thread, where Quit may touch the
// window. A request still pending when the run is over finds no run and does nothing.
class QuitRequests {
public:
    explicit QuitRequests(RunEnd& end) : target_(std::make_shared<RunEnd*>(&end)) {}
    ~QuitRequests() { *target_ = nullptr; }
    QuitRequests(const QuitRequests&) = delete;
    QuitRequests& operator=(const QuitRequests&) = delete;

    // Callable from any thread.
    [[nodiscard]] std::function<void()> Requester() const {
        return [target = target_] {
            g_idle_add_full(G_PRIORITY_DEFAULT, &QuitRequests::OnIdle,
                            new std::shared_ptr<RunEnd*>(target), &QuitRequests::Free);
        };
    }

private:
    static gboolean OnIdle(gpointer data) {
        RunEnd* end = **static_cast<std::shared_ptr<RunEnd*>*>(data);
        if (end != nullptr) {
            end->Quit();
        }
        return G_SOURCE_REMOVE;
    }
    static void Free(gpointer data) { delete static_cast<std::shared_ptr<RunEnd*>*>(data); }

    // Read and cleared on the main thread only; workers only copy the pointer to it.
    const std::shared_ptr<RunEnd*> target_;
};

struct SignalStop {
    RunEnd* end;
    const char* name;
};

gboolean OnStopSignal(gpointer data) {
    auto* stop = static_cast<SignalStop*>(data);
    // The fatal error's box, shown after the window has gone, waits for the player otherwise.
    CloseErrorBox();
    stop->end->Stop(stop->name);
    return G_SOURCE_CONTINUE;
}

// Catches SIGINT and SIGTERM for the main loop while it lives.
class StopSignals {
public:
    explicit StopSignals(RunEnd& end)
        : interrupt_{&end, "SIGINT"},
          terminate_{&end, "SIGTERM"},
          interruptSource_(g_unix_signal_add(SIGINT, OnStopSignal, &interrupt_)),
          terminateSource_(g_unix_signal_add(SIGTERM, OnStopSignal, &terminate_)) {}
    ~StopSignals() {
        g_source_remove(interruptSource_);
        g_source_remove(terminateSource_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    SignalStop interrupt_;
    SignalStop terminate_;
    guint interruptSource_;
    guint terminateSource_;
};

struct MainLoopFree {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

}  // namespace

std::string SelfUpdateFolderProblem(const std::filesystem::path& folder) {
    if (access(folder.c_str(), W_OK) == 0) {
        return {};
    }
    return "The launcher cannot update itself: its folder " + PathForMessage(folder) +
           " is not writable; the package manager updates it.";
}

int Run(const LauncherOptions& options, const std::string& site,
        const std::vector<std::string>& givenArguments, const RunTimings& timings) {
    // 1. The event loop, and the main loop that pumps it. A stop signal from here on ends the
    //    run in order instead of killing the process.
    auto eventLoop = std::make_unique<EventLoop>();
    const std::unique_ptr<GMainLoop, MainLoopFree> mainLoop(g_main_loop_new(nullptr, FALSE));
    RunEnd end{mainLoop.get(), {}, options.play, {}};
    const StopSignals stopSignals(end);

    // 2. The router client.
    RunComponents components;
    components.router = MakeRouterClient(*eventLoop, options);

    // 3. One HTTP client, shared by everything that downloads: the default URL policy, and the
    //    player's download limit from the launcher's settings, one budget for all downloads.
    const HttpClientFactory makeHttpClient = [](HttpClientSettings settings) {
        return std::make_shared<CurlHttpClient>(std::move(settings));
    };
    RunDownloads downloads = MakeRunDownloads(site, makeHttpClient);

    // 4. The self-updater: once the new launcher has confirmed its start, this run ends as
    //    closing the window would (exit 0). Its worker asks for that, so the request may only
    //    post to the main thread (QuitRequests); the reason is logged on this thread once the
    //    loop has returned.
    //    In play mode the new launcher is kept, to be waited for at step 19. It is made after
    //    the stop signals, so it puts their handlers back before they are removed.
    std::atomic<bool> replaced = false;
    const QuitRequests quitRequests(end);
    ConfirmedLauncher newLauncher;
    SelfUpdaterChoice selfUpdate = MakeSelfUpdater(
        *eventLoop, options, givenArguments, downloads,
        [](std::error_code& error) { return std::filesystem::read_symlink("/proc/self/exe", error); },
        SelfUpdateFolderProblem,
        [&replaced, quit = quitRequests.Requester()] {
            replaced = true;
            quit();
        },
        options.play ? &newLauncher : nullptr);
    components.selfUpdater = std::move(selfUpdate.updater);

    // 5. The patcher. What the player may want to know but does not fail the update goes to the
    //    log; the log's file is made at step 6, before any operation runs.
    components.patcher = MakePatcher(*eventLoop, options, downloads, LaunchLog(LauncherLogFile(site)));

    // 6. The log, with the run's opening lines.
    const LogSink log = OpenRunLog(options, site, selfUpdate.offReason, downloads);
    end.log = log;

    // 7. The process launcher; an absolute game executable stands alone.
    components.processLauncher = std::make_unique<PosixProcessLauncher>(
        *eventLoop, options.installFolder / options.gameExecutable, log);

    // 8. The game's options.
    components.optionsStore = std::make_unique<IniRegistryStore>(IniRegistryStore::DefaultConfigRoot());
    components.clientSettings = std::make_unique<StoredClientSettings>(*components.optionsStore, site);

    // 9. The window, when there is a display; play mode runs without one. The controller is made
    //    below; the page acts only after the web view has started, after that.
    LauncherController* controller = nullptr;
    StartConfirmation confirmation(options.confirmStartEvent);
    std::unique_ptr<GtkWebViewWindow> window;
    if (gtk_init_check(nullptr, nullptr)) {
        window = std::make_unique<GtkWebViewWindow>(
            kPageResources, options.play, PageActions(log, *eventLoop, controller, confirmation),
            [&] {
                eventLoop->RunDue();
                return eventLoop->NextTimerDelay();
            },
            OptionsHandler(downloads, *components.clientSettings, log),
            HttpNewsFetcher(MakeNewsHttpClient(makeHttpClient, downloads.budget), TestNewsFeed(BuiltInNewsFeed())));
        window->Create();
        end.window = window.get();
    } else if (!options.play) {
        log("The launcher window is not available: there is no display. Run with --play to "
            "update and start the game without it.");
        return kExitNoWindow;
    }

    // 10. The wake handler: the window's pump, or without a window a deferred pump on the main
    //     loop.
    std::unique_ptr<GLibEventPump> pump;
    if (window) {
        eventLoop->SetWakeHandler([shown = window.get()] { shown->Wake(); });
    } else {
        pump = std::make_unique<GLibEventPump>(*eventLoop, [&] { g_main_loop_quit(mainLoop.get()); });
        pump->Attach();
    }

    // 11. The view: logged, shown in the window, then in play mode one step of it. The view is
    //     first called from inside the first pump, after the controller exists. Without a window
    //     there is no page to say "ready": a launcher started by one that replaced itself confirms
    //     its start once its first view is shown. The self-updater's outcomes reach the log too.
    ViewJournal journal(log);
    // Without a window nothing shows the bar: the log tells each tenth of an update, and a
    // terminal keeps one line that follows it.
    std::unique_ptr<ProgressLog> progressLog;
    if (!window) {
        ProgressLog::Terminal terminal;
        if (::isatty(STDERR_FILENO) == 1) {
            terminal = [](const std::string& text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); };
        }
        progressLog = std::make_unique<ProgressLog>(log, SteadyMilliseconds, std::move(terminal));
    }
    JournaledSelfUpdater journaledSelfUpdater(*components.selfUpdater, journal);
    auto view = MakeRunView(RunViewSteps{
        options, downloads, journal, confirmation, controller, *eventLoop,
        [&] { return progressLog.get(); },
        [&](const LauncherView& shown) {
            if (!window) return false;
            window->ShowView(shown);
            return true;
        },
        [&](int code) { end.Finish(code); }});

    // 12. The controller with every component.
    components.controller = MakeController(options, timings, components, journaledSelfUpdater, *eventLoop, *view);
    controller = components.controller.get();

    // 13. The web view, with its data in the site's folder.
    if (window) {
        window->StartWebView(WebViewDataFolder(site));
    }
#ifdef TAV_TEST_CONTROLS
    const TestControls testControls(window.get());
#endif

    // 14. Started with the installed build, delivered at the first pump.
    eventLoop->Post(*controller, Events::Started{ReadInstalledVersion(options.installFolder)});

    // 15. The main loop, until the window is gone or (without one) the play mode has its
    //     outcome, a signal ends the run or the launcher has been replaced by a newer one.
    if (window) {
        gtk_main();
    } else {
        g_main_loop_run(mainLoop.get());
    }
    end.window = nullptr;
    if (replaced) {
        log("Launcher update: the new launcher confirmed its start; this launcher closes");
    }

    // 16. No more wakes; a worker still inside one has left it.
    eventLoop->SetWakeHandler({});
    if (pump) {
        pump->Detach();
    }

    // 17. The exit code; an exception that stopped the pump leaves Run after the teardown. The
    //     window's fatal error is shown unless in play mode, where the log tells it.
    const std::exception_ptr failure = pump ? pump->Failure() : nullptr;
    const std::string fatalError = window ? window->FatalError() : std::string();
    int exitCode = RunExitCode(end.playOutcome, fatalError, window && window->WebViewFailed(), log);
    if (!fatalError.empty() && !options.play) {
        ShowErrorBox(nullptr, fatalError);
    }
    if (!failure && !newLauncher.Kept()) {
        log("Launcher exits with code " + std::to_string(exitCode));
    }

    // 18. Teardown; each component stops and waits for its workers. The controller goes after
    //     them, since a worker's events name it, and the event loop last. The stop signals stay
    //     caught until Run returns, so a second signal cannot cut the teardown short.
    view.reset();
    window.reset();
    pump.reset();
    components.TearDown(downloads);
    eventLoop.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }

    // 19. A play run that restarted into a newer launcher reports that launcher's outcome, so a
    //     script sees how the play went: this one waits for it (SIGINT and SIGTERM are passed
    //     on to it meanwhile) and ends with its exit code, 1 when a signal ended it.
    exitCode = ExitCodeAfterNewLauncher(newLauncher, exitCode, log);
    return exitCode;
}

}  // namespace Tav::Launcher

#include "app/launcher_run.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include "app/glib_event_pump_posix.h"
#include "app/play_mode.h"
#include "core/component_interfaces.h"
#include "core/event_loop.h"
#include "core/launcher_controller.h"
#include "core/launcher_log.h"
#include "core/text.h"
#include "game/process_launcher_posix.h"
#include "game/registry_store_posix.h"
#include "game/stored_client_settings.h"
#include "http/curl_http_client_posix.h"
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

namespace Tav::Launcher {

namespace {

// The figures the launcher runs with. Router: 2 s for each reply, 5 requests. Renames of a
// folder that a running game holds: tried for 30 s, every 250 ms. Downloads: 8 at once, files
// above 128 MiB in ranges of that size.
constexpr UdpRouterSettings kRouterSettings{2000, 5};
constexpr RenamePolicy kRenamePolicy{30000, 250};
constexpr uint64_t kMostConnections = 8;
constexpr uint64_t kRangeSize = 134217728;
// HTTP: 15 s to connect, 30 s for each wait on data; a failed request is retried 3 times on the
// location's download servers, 3 s apart.
constexpr std::chrono::milliseconds kConnectTimeout{15000};
constexpr std::chrono::milliseconds kTransferTimeout{30000};
constexpr uint32_t kPublishRetries = 3;
constexpr std::chrono::milliseconds kPublishRetryDelay{3000};
// A launcher that replaced itself waits this long for the new one to confirm its start.
constexpr int64_t kRestartConfirmMs = 30000;

// What ends the main loop, and with which play-mode outcome.
struct RunEnd {
    GMainLoop* mainLoop = nullptr;
    LogSink log;
    std::optional<int> playOutcome;
    // A signal ends the run once; the play mode's first outcome is its reason.
    void Finish(int code) {
        if (!playOutcome) {
            playOutcome = code;
            log("Play mode ends with exit code " + std::to_string(code));
        }
        g_main_loop_quit(mainLoop);
    }
};

struct SignalStop {
    RunEnd* end;
    const char* name;
};

gboolean OnStopSignal(gpointer data) {
    auto* stop = static_cast<SignalStop*>(data);
    stop->end->log(std::string("Launcher stopped by ") + stop->name);
    g_main_loop_quit(stop->end->mainLoop);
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

// The self-updater, and why there is none when launcher releases are configured but cannot be
// read (logged once the log exists). Without a location the launcher never updates itself.
struct SelfUpdaterChoice {
    std::unique_ptr<ISelfUpdater> updater;
    std::string offReason;
};

SelfUpdaterChoice MakeSelfUpdater(EventLoop& loop, const std::vector<std::string>& givenArguments,
                                  std::shared_ptr<IPublishedFiles> releases,
                                  ExeSelfUpdater::CloseFunction close) {
    std::error_code error;
    const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {std::make_unique<NoSelfUpdater>(),
                "Launcher updates are off: the running launcher's file cannot be found: " +
                    error.message()};
    }
    // The new launcher gets the arguments this one was given, not the ones with the site's
    // defaults, and completes them from its own site.txt.
    auto restart = [givenArguments](const std::filesystem::path& executable) {
        return RestartAndConfirm(executable, givenArguments, kRestartConfirmMs);
    };
    return {std::make_unique<ExeSelfUpdater>(loop, own, std::move(releases),
                                             ReadFileVersion(own).value_or(BuildVersion{}),
                                             SignerOf, ReadFileVersion, std::move(restart),
                                             std::move(close)),
            {}};
}

}  // namespace

int Run(const LauncherOptions& options, const std::string& site,
        const std::vector<std::string>& givenArguments, const RunTimings& timings) {
    // 1. The event loop, and the main loop that pumps it. A stop signal from here on ends the
    //    run in order instead of killing the process.
    auto eventLoop = std::make_unique<EventLoop>();
    const std::unique_ptr<GMainLoop, MainLoopFree> mainLoop(g_main_loop_new(nullptr, FALSE));
    RunEnd end{mainLoop.get(), {}, {}};
    const StopSignals stopSignals(end);

    // 2. The router client.
    std::unique_ptr<IRouterClient> routerClient;
    if (options.router) {
        routerClient = std::make_unique<UdpRouterClient>(*eventLoop, *options.router,
                                                         kRouterSettings, ResolveRouterAddress);
    } else {
        routerClient = std::make_unique<FileRouterClient>(options.routerFile);
    }

    // 3. One HTTP client, shared by everything that downloads: the default URL policy.
    HttpClientSettings httpSettings;
    httpSettings.allowHttpToAnyHost = false;
    httpSettings.connectTimeout = kConnectTimeout;
    httpSettings.transferTimeout = kTransferTimeout;
    std::shared_ptr<IHttpClient> httpClient = std::make_shared<CurlHttpClient>(std::move(httpSettings));
    FailoverPolicy failover;
    failover.retries = kPublishRetries;
    failover.retryDelay = kPublishRetryDelay;

    // 4. The self-updater: once the new launcher has confirmed its start, this run ends as
    //    closing the window would (exit 0). Its worker asks for that, so the request may only
    //    post: quitting the main loop wakes the main context, safe from any thread; the reason is
    //    logged on this thread once the loop has returned.
    std::atomic<bool> replaced = false;
    SelfUpdaterChoice selfUpdate{std::make_unique<NoSelfUpdater>(), {}};
    if (!options.launcherReleases.empty()) {
        selfUpdate = MakeSelfUpdater(*eventLoop, givenArguments,
                                     OpenPublishedFiles(options.launcherReleases, httpClient, failover),
                                     [&replaced, loop = mainLoop.get()] {
                                         replaced = true;
                                         g_main_loop_quit(loop);
                                     });
    }
    std::unique_ptr<ISelfUpdater> selfUpdater = std::move(selfUpdate.updater);

    // 5. The patcher.
    auto patcher = std::make_unique<LocalManifestPatcher>(
        *eventLoop, OpenPublishedFiles(options.publishLocation, httpClient, failover), options.installFolder,
        RenameUnlessInUse, kRenamePolicy, kMostConnections, RangePolicy{kRangeSize}, FlushFileSystem,
        // What the player may want to know but does not fail the update (a link of theirs left
        // out of the new build) goes to the log; the log's file is made at step 6, before any
        // operation runs.
        LaunchLog(LauncherLogFile(site)));

    // 6. The log, in the site's data folder, which is made here: without a web view nothing
    //    else would make it, and a headless run would lose every line.
    const std::filesystem::path logFile = LauncherLogFile(site);
    std::error_code ignored;
    std::filesystem::create_directories(logFile.parent_path(), ignored);
    const LogSink log = LaunchLog(logFile);
    end.log = log;
    log("Launcher started for site \"" + site + "\": install folder " +
        PathForMessage(options.installFolder) +
        ", publish location " + DisplayUrl(options.publishLocation) +
        (options.play ? ", play mode" : ""));
    if (!selfUpdate.offReason.empty()) {
        log(selfUpdate.offReason);
    }

    // 7. The process launcher; an absolute game executable stands alone.
    auto processLauncher = std::make_unique<PosixProcessLauncher>(
        *eventLoop, options.installFolder / options.gameExecutable, log);

    // 8. The game's options.
    auto optionsStore = std::make_unique<IniRegistryStore>(IniRegistryStore::DefaultConfigRoot());
    auto clientSettings = std::make_unique<StoredClientSettings>(*optionsStore, site);

    // 9. The window: not in this build. Play mode runs without one.
    if (!options.play) {
        log("The launcher window is not available in this build; run with --play to update and "
            "start the game without it.");
        return kExitNoWindow;
    }

    // 10. The wake handler: a deferred pump on the main loop.
    auto pump = std::make_unique<GLibEventPump>(*eventLoop,
                                                [&] { g_main_loop_quit(mainLoop.get()); });
    pump->Attach();

    // 11. The view: logged, then one step of the play mode. The controller is made below; the
    //     view is first called from inside the first pump, after that. Without a window there is
    //     no page to say "ready": a launcher started by one that replaced itself confirms its
    //     start once its first view is shown. The self-updater's outcomes reach the log too.
    LauncherController* controller = nullptr;
    PlayMode playMode;
    ViewJournal journal(log);
    JournaledSelfUpdater journaledSelfUpdater(*selfUpdater, journal);
    bool startConfirmed = false;
    auto view = std::make_unique<CallbackView>([&](const LauncherView& shown) {
        journal.Record(shown);
        if (!startConfirmed) {
            startConfirmed = true;
            ConfirmStart(options.confirmStartEvent);
        }
        const PlayMode::Step step = playMode.OnView(shown);
        if (step.finish) {
            end.Finish(*step.finish);
        } else if (step.requestPlay) {
            eventLoop->Post(*controller, Events::PlayRequested{});
        }
    });

    // 12. The controller with every component.
    ControllerSettings settings{options.loginUrl,
                                options.gameArguments,
                                timings.readyRecheckInterval,
                                timings.retryBaseDelay,
                                timings.retryMaxDelay,
                                timings.gameRunningCheckInterval};
    auto ownedController = std::make_unique<LauncherController>(
        std::move(settings),
        ControllerComponents{*routerClient, journaledSelfUpdater, *patcher, *processLauncher,
                             *eventLoop, *view, clientSettings.get()});
    controller = ownedController.get();

    // 13.-14. Started with the installed build, delivered at the first pump.
    eventLoop->Post(*controller, Events::Started{ReadInstalledVersion(options.installFolder)});

    // 15. The main loop, until the play mode has its outcome, a signal ends the run or the
    //     launcher has been replaced by a newer one.
    g_main_loop_run(mainLoop.get());
    if (replaced) {
        log("Launcher update: the new launcher confirmed its start; this launcher closes");
    }

    // 16. No more wakes; a worker still inside one has left it.
    pump->Detach();

    // 17. The exit code; an exception that stopped the pump leaves Run after the teardown.
    const std::exception_ptr failure = pump->Failure();
    const int exitCode = end.playOutcome.value_or(0);
    if (!failure) {
        log("Launcher exits with code " + std::to_string(exitCode));
    }

    // 18. Teardown; each component stops and waits for its workers. The controller goes after
    //     them, since a worker's events name it, and the event loop last. The stop signals stay
    //     caught until Run returns, so a second signal cannot cut the teardown short.
    view.reset();
    pump.reset();
    clientSettings.reset();
    optionsStore.reset();
    processLauncher.reset();
    patcher.reset();
    selfUpdater.reset();
    httpClient.reset();
    routerClient.reset();
    ownedController.reset();
    eventLoop.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return exitCode;
}

}  // namespace Tav::Launcher

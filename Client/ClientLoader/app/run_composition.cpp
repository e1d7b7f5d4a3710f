/*
 * Builds and wires the parts of one launcher run and picks its exit code. MakeRunDownloads comes
 * first: its HTTP client, failover, budget and settings are shared by the patcher, the
 * self-updater, the news client and the options handler. The view callback passes each view to the
 * progress log, the journal and the window, and in play mode it drives PlayMode. At the end,
 * TearDown releases the parts, and RunExitCode with ExitCodeAfterNewLauncher decide the code.
 */
#include "app/run_composition.h"

#include <chrono>
#include <utility>

#include "app/launcher_run.h"
#include "app/run_figures.h"
#include "core/text.h"
#include "game/options_message.h"
#include "patching/local_manifest_patcher.h"
#include "router/file_router_client.h"
#include "router/udp_router_client.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/file_version.h"
#include "window/news_feed.h"

namespace Tav::Launcher {

// A router given in the options is asked over UDP; otherwise the answer comes from routerFile.
std::unique_ptr<IRouterClient> MakeRouterClient(EventLoop& loop, const LauncherOptions& options) {
    if (options.router) {
        return std::make_unique<UdpRouterClient>(loop, *options.router, kRouterSettings, ResolveRouterAddress);
    }
    return std::make_unique<FileRouterClient>(options.routerFile);
}

std::unique_ptr<IContentPatcher> MakePatcher(EventLoop& loop, const LauncherOptions& options,
                                             const RunDownloads& downloads, LogSink notes) {
    // Published files are fetched through the run's budgeted HTTP client with its failover, so
    // patch downloads count against the download limit.
    return std::make_unique<LocalManifestPatcher>(
        loop, OpenPublishedFiles(options.publishLocation, downloads.httpClient, downloads.failover),
        options.installFolder, RenameUnlessInUse, kRenamePolicy, kMostConnections, RangePolicy{kRangeSize},
        FlushFileSystem, std::move(notes));
}

RunDownloads MakeRunDownloads(const std::string& site, const HttpClientFactory& makeClient) {
    RunDownloads downloads;
    // Settings are read per site; a read problem is kept in saved.problem, which OpenRunLog writes
    // to the log.
    downloads.settingsFile = LauncherSettingsFile(site);
    downloads.saved = ReadLauncherSettings(downloads.settingsFile);
    downloads.settings = downloads.saved.settings;
    // A single budget, created with the saved limit, backs the HTTP clients wrapped around it. A
    // limit changed later through the options handler therefore reaches downloads already set up.
    downloads.budget = std::make_shared<DownloadBudget>(downloads.settings.downloadLimit);
    HttpClientSettings httpSettings;
    httpSettings.allowHttpToAnyHost = false;
    httpSettings.connectTimeout = kConnectTimeout;
    httpSettings.transferTimeout = kTransferTimeout;
    downloads.httpClient = std::make_shared<BudgetedHttpClient>(makeClient(std::move(httpSettings)), downloads.budget);
    downloads.failover.retries = kPublishRetries;
    downloads.failover.retryDelay = kPublishRetryDelay;
    return downloads;
}

std::shared_ptr<IHttpClient> MakeNewsHttpClient(const HttpClientFactory& makeClient,
                                                const std::shared_ptr<DownloadBudget>& budget) {
    // The news client has its own timeouts but shares the download budget, so news fetches also
    // count against the limit.
    HttpClientSettings newsSettings;
    newsSettings.connectTimeout = std::chrono::milliseconds(kNewsTimeoutMs);
    newsSettings.transferTimeout = std::chrono::milliseconds(kNewsTimeoutMs);
    return std::make_shared<BudgetedHttpClient>(makeClient(std::move(newsSettings)), budget);
}

SelfUpdaterChoice MakeSelfUpdater(EventLoop& loop, const LauncherOptions& options,
                                  const std::vector<std::string>& givenArguments, const RunDownloads& downloads,
                                  const RunningExecutableLookup& runningExecutable,
                                  const std::function<std::string(const std::filesystem::path&)>& folderProblem,
                                  ExeSelfUpdater::CloseFunction close, ConfirmedLauncher* keep) {
    // The second member is the reason updates are off. It stays empty here, because without a
    // releases location no updates are wanted.
    if (options.launcherReleases.empty()) {
        return {std::make_unique<NoSelfUpdater>(), {}};
    }
    std::error_code error;
    const std::filesystem::path own = runningExecutable(error);
    if (error) {
        return {std::make_unique<NoSelfUpdater>(),
                "Launcher updates are off: the running launcher's file cannot be found: " + SystemErrorText(error.value())};
    }
    // A launcher installed where the player cannot write (by a package, in /usr/bin) cannot
    // replace its own file; it runs as without a launcher-releases location.
    if (std::string problem = folderProblem(own.parent_path()); !problem.empty()) {
        return {std::make_unique<NoSelfUpdater>(), std::move(problem)};
    }
    // Copies the arguments and the keep pointer into the lambda, so the restart can run after this
    // function returns.
    auto restart = [givenArguments, keep](const std::filesystem::path& executable) {
        return RestartAndConfirm(executable, givenArguments, kRestartConfirmMs, keep);
    };
    return {std::make_unique<ExeSelfUpdater>(
                loop, own, OpenPublishedFiles(options.launcherReleases, downloads.httpClient, downloads.failover),
                ReadFileVersion(own).value_or(BuildVersion{}), SignerOfHeld, RunningSignerOf, ReadHeldFileVersion,
                std::move(restart), std::move(close)),
            {}};
}

LogSink OpenRunLog(const LauncherOptions& options, const std::string& site, const std::string& selfUpdateOff,
                   const RunDownloads& downloads) {
    const std::filesystem::path logFile = LauncherLogFile(site);
    std::error_code ignored;
    std::filesystem::create_directories(logFile.parent_path(), ignored);
    LogSink log = LaunchLog(logFile);
    // The first lines are, in order: the start line, why self-update is off, a settings read
    // problem, then a non-zero download limit.
    log(RunStartLine(options, site));
    if (!selfUpdateOff.empty()) {
        log(selfUpdateOff);
    }
    if (!downloads.saved.problem.empty()) {
        log(downloads.saved.problem);
    }
    // A limit of 0 means none (the options handler logs it as "none"), so it is not written at
    // start.
    if (downloads.settings.downloadLimit != 0) {
        log("Download limit: " + ProgressLog::Speed(downloads.settings.downloadLimit));
    }
    return log;
}

// Confirm signals the start on every call, while ConfirmOnce signals only if nothing was confirmed
// yet. So each page Ready, which calls Confirm, signals again.
void StartConfirmation::Confirm() {
    confirmed_ = true;
    ConfirmStart(eventName_);
}

void StartConfirmation::ConfirmOnce() {
    if (!confirmed_) {
        Confirm();
    }
}

// controller is a reference to a pointer that is read only when an action arrives, so the
// controller may be created after this callback. It is dereferenced when Play, RetryPatch or
// Repair is posted, so it must be set by then. Actions are posted through the loop, not handed
// over directly.
std::function<void(UiAction)> PageActions(const LogSink& log, EventLoop& loop, LauncherController* const& controller,
                                          StartConfirmation& confirmation) {
    return [log, &loop, &controller, &confirmation](UiAction action) {
        switch (action) {
            case UiAction::Ready:
                // The page runs and has been given the latest view (support reads this line to
                // tell a page that never loaded from a stuck launcher).
                log("Launcher page: ready");
                confirmation.Confirm();
                break;
            case UiAction::Play:
                loop.Post(*controller, Events::PlayRequested{});
                break;
            case UiAction::RetryPatch:
                loop.Post(*controller, Events::RetryPatchRequested{});
                break;
            case UiAction::Repair:
                loop.Post(*controller, Events::RepairRequested{});
                break;
            case UiAction::News:
                break;  // the window fetches the news itself
        }
    };
}

std::function<std::optional<std::string>(std::string_view)> OptionsHandler(RunDownloads& downloads,
                                                                            IClientSettings& clientSettings,
                                                                            const LogSink& log) {
    return [&downloads, &clientSettings, log](std::string_view text) -> std::optional<std::string> {
        LauncherSettings& settings = downloads.settings;
        // A download-limit message changes the live budget at once and saves the settings. It is
        // then answered as an "options" message, so the page gets the usual options reply, with
        // the new limit added.
        if (const std::optional<uint64_t> limit = ParseDownloadLimitMessage(text)) {
            settings.downloadLimit = EffectiveDownloadLimit(*limit);
            downloads.budget->SetLimit(settings.downloadLimit);
            log("Download limit: " +
                (settings.downloadLimit == 0 ? std::string("none") : ProgressLog::Speed(settings.downloadLimit)));
            // A failed write is only logged; the new limit still applies for this run.
            if (const std::string problem = WriteLauncherSettings(downloads.settingsFile, settings); !problem.empty()) {
                log(problem);
            }
            text = "options";
        }
        std::optional<std::string> reply = HandleOptionsMessage(text, clientSettings);
        // Without a reply from HandleOptionsMessage the handler returns nullopt; the limit is
        // added only to a real reply.
        if (reply) {
            reply = WithDownloadLimit(std::move(*reply), settings.downloadLimit);
        }
        return reply;
    };
}

int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::unique_ptr<CallbackView> MakeRunView(RunViewSteps steps) {
    // Held by shared_ptr in the capture, so copies of the callable share one PlayMode and its
    // state across views.
    auto playMode = std::make_shared<PlayMode>();
    return std::make_unique<CallbackView>([steps = std::move(steps), playMode](const LauncherView& shown) {
        // The update's own lines come before the phase it leaves for.
        ProgressLog* progressLog = steps.progressLog();
        if (progressLog != nullptr) {
            progressLog->Clear();
            progressLog->OnView(shown);
        }
        steps.journal.Record(shown);
        if (progressLog != nullptr) {
            progressLog->Draw(shown);
        }
        LauncherView withLimit = shown;
        // The budget's current limit is added only when it is non-zero, so the window also sees a
        // limit set through the options.
        if (const uint64_t limit = steps.downloads.budget->Limit(); limit != 0) {
            withLimit.downloadLimit = limit;
        }
        if (!steps.showInWindow(withLimit)) {
            // Without a page there is no "ready": the first view shown stands for it.
            steps.confirmation.ConfirmOnce();
        }
        if (!steps.options.play) {
            return;
        }
        const PlayMode::Step step = playMode->OnView(shown);
        // A finish ends the run with its code and is checked before Play; PlayMode never returns
        // both, as its test checks.
        if (step.finish) {
            steps.finish(*step.finish);
        } else if (step.requestPlay) {
            steps.loop.Post(*steps.controller, Events::PlayRequested{});
        }
    });
}

std::unique_ptr<LauncherController> MakeController(const LauncherOptions& options, const RunTimings& timings,
                                                   RunComponents& components, ISelfUpdater& selfUpdater,
                                                   EventLoop& loop, IViewSink& view) {
    ControllerSettings settings{options.loginUrl,
                                options.gameArguments,
                                timings.readyRecheckInterval,
                                timings.retryBaseDelay,
                                timings.retryMaxDelay,
                                timings.gameRunningCheckInterval};
    // The controller is handed references to the router, patcher, process launcher, self-updater,
    // loop and view. The client settings go to it as a raw pointer taken from the owning member.
    return std::make_unique<LauncherController>(
        std::move(settings), ControllerComponents{*components.router, selfUpdater, *components.patcher,
                                                  *components.processLauncher, loop, view,
                                                  components.clientSettings.get()});
}

// Releases the parts in this order, with the client settings first and the controller last. The
// downloads' share of the HTTP client is released between the self-updater and the router.
void RunComponents::TearDown(RunDownloads& downloads) {
    clientSettings.reset();
    optionsStore.reset();
    processLauncher.reset();
    patcher.reset();
    selfUpdater.reset();
    downloads.httpClient.reset();
    router.reset();
    controller.reset();
}

// Precedence: a fatal error is logged and gives kExitFatal, then a failed web view gives
// kExitNoWindow. Otherwise the code is PlayMode's outcome, or 0 when there is none, for example
// outside play mode.
int RunExitCode(const std::optional<int>& playOutcome, const std::string& fatalError, bool webViewFailed,
                const LogSink& log) {
    if (!fatalError.empty()) {
        log("The launcher stopped on an error: " + fatalError);
        return kExitFatal;
    }
    if (webViewFailed) {
        return kExitNoWindow;
    }
    return playOutcome.value_or(0);
}

int ExitCodeAfterNewLauncher(ConfirmedLauncher& newLauncher, int exitCode, const LogSink& log) {
    // When the new launcher ends with an exit code, that code is logged and replaces this run's
    // code. If WaitForEnd gives none, the code passed in stands.
    if (const std::optional<int> newOutcome = newLauncher.WaitForEnd()) {
        log("Launcher update: the new launcher ended with exit code " + std::to_string(*newOutcome));
        log("Launcher exits with code " + std::to_string(*newOutcome));
        return *newOutcome;
    }
    return exitCode;
}

}  // namespace Tav::Launcher

// The pieces of Run that do not depend on the platform: the download side, the log's opening
// lines, the self-updater, the page's actions and options, the view's steps and the way a run
// ends. launcher_run_posix.cpp and launcher_run_win.cpp wire them around their own window, main
// loop and system services, so that the two compositions hold only what differs.
//
// Threads: everything here is made and called on the run's main (UI) thread, except where a
// declaration says otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/launcher_settings.h"
#include "app/play_mode.h"
#include "app/progress_log.h"
#include "core/component_interfaces.h"
#include "core/event_loop.h"
#include "core/launcher_controller.h"
#include "core/launcher_log.h"
#include "core/launcher_options.h"
#include "game/registry_store.h"
#include "game/stored_client_settings.h"
#include "http/download_budget.h"
#include "http/http_client.h"
#include "published/failover_published_files.h"
#include "selfupdate/exe_self_updater.h"
#include "selfupdate/restart_confirmation.h"

namespace Tav::Launcher {

// Makes the platform's HTTP client with the given settings.
using HttpClientFactory = std::function<std::shared_ptr<IHttpClient>(HttpClientSettings)>;

// The download side of a run: the player's download limit from the launcher's settings, the one
// budget every download draws from, and the HTTP client behind it that everything shares.
struct RunDownloads {
    std::filesystem::path settingsFile;
    LauncherSettingsRead saved;
    LauncherSettings settings;  // as the player changes them during the run
    std::shared_ptr<DownloadBudget> budget;
    std::shared_ptr<IHttpClient> httpClient;
    FailoverPolicy failover;
};

// The launcher's client: the default URL policy, the run's time-outs, behind the budget.
[[nodiscard]] RunDownloads MakeRunDownloads(const std::string& site, const HttpClientFactory& makeClient);

// The router client: the router over UDP, or the router file when no router is given.
[[nodiscard]] std::unique_ptr<IRouterClient> MakeRouterClient(EventLoop& loop, const LauncherOptions& options);

// The patcher of the install folder, over the game's publish location. `notes` takes what the
// player may want to know but does not fail the update (a link of theirs left out of the new
// build).
[[nodiscard]] std::unique_ptr<IContentPatcher> MakePatcher(EventLoop& loop, const LauncherOptions& options,
                                                           const RunDownloads& downloads, LogSink notes);

// The news' own client, with the store's shorter time-outs (10 s each) and the same proxy order,
// behind the same budget; the news threads hold it.
[[nodiscard]] std::shared_ptr<IHttpClient> MakeNewsHttpClient(const HttpClientFactory& makeClient,
                                                              const std::shared_ptr<DownloadBudget>& budget);

// The self-updater, and why there is none when launcher releases are configured but cannot be
// used (logged once the log exists).
struct SelfUpdaterChoice {
    std::unique_ptr<ISelfUpdater> updater;
    std::string offReason;
};

// The launcher's own file as the platform finds it, or why it cannot be found.
using RunningExecutableLookup = std::function<std::filesystem::path(std::error_code&)>;

// Without a launcher-releases location the launcher never updates itself. `folderProblem` says
// why the launcher's folder cannot take a new launcher ("" when it can). The new launcher gets
// `givenArguments`, not the ones with the site's defaults, and completes them from its own
// site.txt; `keep` (play mode) keeps it once it has confirmed, for this launcher to wait for its
// end. `close` is called on the self-updater's worker once the new launcher has confirmed.
[[nodiscard]] SelfUpdaterChoice MakeSelfUpdater(EventLoop& loop, const LauncherOptions& options,
                                                const std::vector<std::string>& givenArguments,
                                                const RunDownloads& downloads,
                                                const RunningExecutableLookup& runningExecutable,
                                                const std::function<std::string(const std::filesystem::path&)>& folderProblem,
                                                ExeSelfUpdater::CloseFunction close, ConfirmedLauncher* keep);

// The log in the site's data folder, which is made here (without a web view nothing else would
// make it, and a headless run would lose every line), with the run's opening lines.
[[nodiscard]] LogSink OpenRunLog(const LauncherOptions& options, const std::string& site,
                                 const std::string& selfUpdateOff, const RunDownloads& downloads);

// Tells a launcher that replaced itself that this one started well: at the page's "ready", or
// without a page at the first view. A name without the launcher's prefix is ignored.
class StartConfirmation {
public:
    explicit StartConfirmation(std::string eventName) : eventName_(std::move(eventName)) {}
    void Confirm();
    void ConfirmOnce();

private:
    std::string eventName_;
    bool confirmed_ = false;
};

// What the page's requests do. `controller` is read when an action comes, after it was made.
[[nodiscard]] std::function<void(UiAction)> PageActions(const LogSink& log, EventLoop& loop,
                                                        LauncherController* const& controller,
                                                        StartConfirmation& confirmation);

// The options messages of the page. The download limit is the launcher's own option: it applies
// at once, to the downloads running too, and is kept in the launcher's settings; the page sees it
// beside the game's options.
[[nodiscard]] std::function<std::optional<std::string>(std::string_view)> OptionsHandler(
    RunDownloads& downloads, IClientSettings& clientSettings, const LogSink& log);

// Milliseconds of the steady clock, for the progress log.
[[nodiscard]] int64_t SteadyMilliseconds();

// The view's steps, for each view in this order: the progress log (without a window), the
// journal, the window or (without one) the start's confirmation, and in play mode one step of
// the play mode.
struct RunViewSteps {
    const LauncherOptions& options;
    const RunDownloads& downloads;
    ViewJournal& journal;
    StartConfirmation& confirmation;
    LauncherController* const& controller;
    EventLoop& loop;
    // The progress log while there is no window.
    std::function<ProgressLog*()> progressLog;
    // Shows the view in the window, false when there is none.
    std::function<bool(const LauncherView&)> showInWindow;
    // Ends the run with the play mode's outcome.
    std::function<void(int)> finish;
};
[[nodiscard]] std::unique_ptr<CallbackView> MakeRunView(RunViewSteps steps);

// The components a run owns, made in this order by the composition (the controller last).
struct RunComponents {
    std::unique_ptr<IRouterClient> router;
    std::unique_ptr<ISelfUpdater> selfUpdater;
    std::unique_ptr<IContentPatcher> patcher;
    std::unique_ptr<IProcessLauncher> processLauncher;
    std::unique_ptr<IRegistryStore> optionsStore;
    std::unique_ptr<StoredClientSettings> clientSettings;
    std::unique_ptr<LauncherController> controller;

    // Each component stops and waits for its workers; the controller goes after them, since a
    // worker's events name it. The shared HTTP client goes with the components that use it.
    void TearDown(RunDownloads& downloads);
};

// The controller with every component and the run's intervals; `selfUpdater` is the one the
// controller talks to (the journaled wrapper of the components' own).
struct RunTimings;
[[nodiscard]] std::unique_ptr<LauncherController> MakeController(const LauncherOptions& options,
                                                                 const RunTimings& timings, RunComponents& components,
                                                                 ISelfUpdater& selfUpdater, EventLoop& loop,
                                                                 IViewSink& view);

// The exit code of a run that ended: the play mode's outcome (0 without), 1 after the window's
// fatal error (logged here), 5 when the web view could not start.
[[nodiscard]] int RunExitCode(const std::optional<int>& playOutcome, const std::string& fatalError,
                              bool webViewFailed, const LogSink& log);

// After the teardown: a play run that restarted into a newer launcher reports that launcher's
// outcome, so a script sees how the play went: waits for it and takes its exit code.
[[nodiscard]] int ExitCodeAfterNewLauncher(ConfirmedLauncher& newLauncher, int exitCode, const LogSink& log);

}  // namespace Tav::Launcher

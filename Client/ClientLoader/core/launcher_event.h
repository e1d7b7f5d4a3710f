// LauncherEvent: everything that reaches the controller, as one tagged union. The alternative
// index is the tag; alternatives only ever grow at the end. Texts are UTF-8 sentences meant for
// the player, shown unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/build_version.h"

namespace Tav::Launcher {

namespace Events {

// 0. Posted once by the composition at start, with the build installed in the game folder.
struct Started {
    std::optional<BuildVersion> installedVersion;
};
// 1. ISelfUpdater::Check: a newer launcher is downloaded, verified and staged; `version` is its
//    BuildVersion text.
struct SelfUpdateReady {
    std::string version;
};
// 2. ISelfUpdater::Check: no newer launcher.
struct SelfUpdateNotNeeded {};
// 3. ISelfUpdater::Check: the release check did not finish.
struct SelfUpdateCheckFailed {
    std::string message;
};
// 4. ISelfUpdater::Apply: the staged launcher could not be installed; the old one goes on.
struct SelfUpdateFailed {
    std::string message;
};
// 5. IRouterClient::Check: the router's answer for check `checkId`.
struct RouterAnswered {
    BuildVersion requiredVersion;
    bool maintenance = false;
    uint64_t checkId = 0;
};
// 6. IRouterClient::Check: no answer for check `checkId`.
struct RouterUnreachable {
    uint64_t checkId = 0;
};
// 7. IContentPatcher: progress in bytes; doneBytes never exceeds totalBytes. `verifying` is set
//    while a repair checks the installed files. While downloading, once a few seconds have been
//    measured: the bytes received per second over the last seconds and the seconds left at that
//    speed. `comparing` is set while an update reads installed files against the new build's
//    block indexes, before its downloads (a pass of its own, from 0 to its total).
struct PatchProgress {
    uint64_t doneBytes = 0;
    uint64_t totalBytes = 0;
    bool verifying = false;
    std::optional<uint64_t> bytesPerSecond{};
    std::optional<uint64_t> secondsLeft{};
    bool comparing = false;
};
// 8. IContentPatcher: the update or repair finished; `installedVersion` is now installed.
struct PatchSucceeded {
    BuildVersion installedVersion;
};
// 9. IContentPatcher: the update or repair did not finish.
struct PatchFailed {
    std::string message;
};
// 10. IClock: the controller's single timer expired.
struct TimerFired {};
// 11. The page's Play, or the play mode.
struct PlayRequested {};
// 12. The page's RetryPatch.
struct RetryPatchRequested {};
// 13. The page's Repair.
struct RepairRequested {};
// 14. IProcessLauncher::Launch: the game process started.
struct GameStarted {};
// 15. IProcessLauncher::Launch: the game could not be started.
struct LaunchFailed {
    std::string message;
};
// 16. IProcessLauncher (its watcher): the game process ended.
struct GameExited {};

}  // namespace Events

using LauncherEvent = std::variant<
    Events::Started, Events::SelfUpdateReady, Events::SelfUpdateNotNeeded,
    Events::SelfUpdateCheckFailed, Events::SelfUpdateFailed, Events::RouterAnswered,
    Events::RouterUnreachable, Events::PatchProgress, Events::PatchSucceeded, Events::PatchFailed,
    Events::TimerFired, Events::PlayRequested, Events::RetryPatchRequested,
    Events::RepairRequested, Events::GameStarted, Events::LaunchFailed, Events::GameExited>;

static_assert(std::variant_size_v<LauncherEvent> == 17);

}  // namespace Tav::Launcher

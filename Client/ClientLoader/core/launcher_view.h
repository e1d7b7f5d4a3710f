// Phase and LauncherView: the controller's phases and the view record the page shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Tav::Launcher {

// The controller's phases. The names are also their texts in the view message; values only
// ever grow at the end.
enum class Phase {
    idle = 0,                     // just created, nothing started
    checkingSelfUpdate = 1,       // asking the self-updater whether a newer launcher exists
    restartingForSelfUpdate = 2,  // replacing the launcher with the staged build
    checkingRouter = 3,           // waiting for the router's answer
    routerUnreachable = 4,        // the router did not answer; a retry is scheduled
    patching = 5,                 // the patcher is updating (or verifying and repairing) the game
    patchFailed = 6,              // the last update or repair did not finish
    ready = 7,                    // the game is up to date; Play is possible unless in maintenance
    confirmingLaunch = 8,         // Play was pressed; checking the router once more
    launching = 9,                // the game start was requested
    gameRunning = 10,             // the game is running
};

// The phase's name, as the view message spells it ("checkingRouter").
[[nodiscard]] const char* PhaseName(Phase phase);

// What the page shows; computed from the controller state by MakeView.
struct LauncherView {
    Phase phase = Phase::idle;
    bool canPlay = false;
    bool canRetryPatch = false;
    bool canRepair = false;
    std::string repairStatus{};  // "", "verifying", "repairing", "failed" or "complete"
    bool maintenance = false;
    std::optional<double> patchFraction{};  // 0..1, only while patching with a known total
    // With patchFraction: the bytes done and in all, and once measured the download speed in
    // bytes per second and the seconds left at it.
    uint64_t patchDoneBytes = 0;
    uint64_t patchTotalBytes = 0;
    std::optional<uint64_t> bytesPerSecond{};
    std::optional<uint64_t> secondsLeft{};
    // With patchFraction: the update is comparing the installed files with the new build before
    // it downloads (the bar then measures that pass).
    bool comparing = false;
    // The player's download limit in bytes per second, when one is set (the composition fills it
    // in: the controller does not know it).
    std::optional<uint64_t> downloadLimit{};
    std::string installedVersion{};       // BuildVersion text, or empty
    std::string requiredVersion{};        // BuildVersion text, or empty
    std::string error{};                  // the message for the player, or empty

    friend bool operator==(const LauncherView&, const LauncherView&) = default;
};

}  // namespace Tav::Launcher

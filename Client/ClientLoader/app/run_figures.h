// The figures the launcher runs with, the same on every platform, and the first line each run
// writes to the log. The compositions (launcher_run_posix.cpp, launcher_run_win.cpp) take them
// from here so that the platforms cannot drift apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/launcher_options.h"
#include "core/text.h"
#include "patching/folder_in_use.h"
#include "patching/install_build.h"
#include "router/udp_router_client.h"

namespace Tav::Launcher {

// Router: 2 s for each reply, 5 requests. Renames of a folder that a running game holds: tried
// for 30 s, every 250 ms, then the program that holds it is named. Downloads: 8 at once, files
// above 128 MiB in ranges of that size.
inline constexpr UdpRouterSettings kRouterSettings{2000, 5};
inline const RenamePolicy kRenamePolicy{30000, 250, DescribeFolderUsers};
inline constexpr uint64_t kMostConnections = 8;
inline constexpr uint64_t kRangeSize = 134217728;
// HTTP: 15 s to connect, 30 s for each wait on data; a failed request is retried 3 times on the
// location's download servers, 3 s apart.
inline constexpr std::chrono::milliseconds kConnectTimeout{15000};
inline constexpr std::chrono::milliseconds kTransferTimeout{30000};
inline constexpr uint32_t kPublishRetries = 3;
inline constexpr std::chrono::milliseconds kPublishRetryDelay{3000};
// A launcher that replaced itself waits this long for the new one to confirm its start.
inline constexpr int64_t kRestartConfirmMs = 30000;

// "Launcher started for site "<site>": install folder <folder>, publish location <location>",
// and ", play mode" in play mode.
[[nodiscard]] inline std::string RunStartLine(const LauncherOptions& options, const std::string& site) {
    return "Launcher started for site \"" + site + "\": install folder " +
           PathForMessage(options.installFolder) + ", publish location " +
           DisplayUrl(options.publishLocation) + (options.play ? ", play mode" : "");
}

}  // namespace Tav::Launcher

// Verifying the installed game: which files of the published build the game folder holds with
// exactly the published size and SHA-256. It is the first phase of a repair, which trusts nothing
// installed, and reports its own progress with `verifying` set.
//
// Threads: runs on the patcher's worker thread, which hashes files together with up to three
// threads of its own (one per core) and returns once they have ended; progress goes through the
// loop's Post. The loop and the sink must outlive the call.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/event_loop.h"
#include "formats/manifest.h"

namespace Tav::Launcher {

// The published entries (copies, in manifest order) whose files in `game` have the published size
// and digest. Files of another size, missing ones and those whose size cannot be read are left
// out without being read. Progress counts every entry's size, hashed or not: a first event at 0,
// then at most one per 250 ms, then a final one. Nothing when a stop was requested (a hash in
// progress ends within one 1 MiB read). Raises "cannot open " / "cannot read " + path when a file
// of the right size cannot be hashed.
[[nodiscard]] std::optional<std::vector<ManifestEntry>> VerifyInstalledFiles(
    const std::filesystem::path& game, const std::vector<ManifestEntry>& published, std::stop_token stop,
    EventLoop& loop, IEventSink& sink);

}  // namespace Tav::Launcher

// Starting the new launcher and waiting for its confirmation, and the confirming side.
//
// On Linux the confirm-start event is an abstract-namespace Unix datagram socket named after the
// event name: the old launcher binds it (a name already bound means "already exists"), and the new
// launcher sends one datagram to it once its first view is up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

// A fresh event name: kConfirmStartPrefix and four 32-bit numbers from the system's random source,
// each as 8 lower-case hex digits. Nothing when the random source fails.
[[nodiscard]] std::optional<std::string> MakeConfirmStartName();

// Starts `executable` with RestartArguments(ownArguments, a fresh name) and waits for the new
// process to confirm or to end, at most `timeoutMs`. True when it confirmed (it keeps running);
// otherwise the child is killed, waited for up to 10 s, and the result is false. Also false
// without starting anything when the name cannot be bound or the process cannot be started.
// Only datagrams sent by the started process itself count as its confirmation. Blocks: run it on
// a worker thread.
[[nodiscard]] bool RestartAndConfirm(const std::filesystem::path& executable,
                                     const std::vector<std::string>& ownArguments, int64_t timeoutMs);

// The confirming side, run each time the page says "ready" (or, without a page, once the first
// view is shown): signals `eventName` when it is valid UTF-8 beginning with kConfirmStartPrefix,
// and does nothing for an empty or any other name. Never blocks, never throws; a second call is
// harmless.
void ConfirmStart(std::string_view eventName);

}  // namespace Tav::Launcher

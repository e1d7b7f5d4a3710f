// Starting the new launcher and waiting for its confirmation, and the confirming side.
//
// On Windows the event is a named, manual-reset event in the session's local namespace: the old
// launcher creates it (a name that already exists is refused, so nobody can have prepared it),
// the new launcher opens it by the name on its command line and sets it.
//
// On Linux the confirm-start event is a private channel: one end of a socket pair that the new
// launcher inherits as descriptor 3 (kConfirmStartDescriptor), named to it by the environment
// variable TAV_CONFIRM_START_FD. The event name keeps its form and its place on the command line
// ("--confirm-start" and the name): the new launcher confirms by sending that name over the
// channel. Nobody but the started process (and what it starts itself) holds the channel, so no
// other process, of this user or another, can confirm in its place or fill the channel to make
// the confirmation fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

// Linux: the environment variable that names the channel's descriptor to the new launcher, and
// the descriptor number it gets.
inline constexpr std::string_view kConfirmStartVariable = "TAV_CONFIRM_START_FD";
inline constexpr int kConfirmStartDescriptor = 3;

// A fresh event name: kConfirmStartPrefix and four 32-bit numbers from the system's random source,
// each as 8 lower-case hex digits. Nothing when the random source fails.
[[nodiscard]] std::optional<std::string> MakeConfirmStartName();

class ConfirmedLauncher;

// Starts `executable` with RestartArguments(ownArguments, a fresh name) and the confirm-start
// channel, and waits for the new process to confirm or to end, at most `timeoutMs`. True when it
// confirmed: it keeps running, kept by `keep` when given (and then waited for through it), left
// alone otherwise. Otherwise the child is killed, waited for up to 10 s, and the result is false.
// Also false without starting anything when the channel cannot be made or the process cannot be
// started. Blocks: run it on a worker thread.
[[nodiscard]] bool RestartAndConfirm(const std::filesystem::path& executable,
                                     const std::vector<std::string>& ownArguments, int64_t timeoutMs,
                                     ConfirmedLauncher* keep = nullptr);

// A new launcher that confirmed its start, kept by the old launcher so that it can wait for its
// end and pass its outcome on (play mode). On Linux, from the moment it is kept until WaitForEnd
// returns, SIGINT and SIGTERM sent to this process are passed on to the new launcher instead of
// acting here; the handlers they replaced are put back afterwards. On Windows it holds the new
// launcher's process handle. At most one per process.
//
// Threads: RestartAndConfirm keeps the launcher on the thread it runs on (a worker); Kept and
// WaitForEnd may be called on any thread after that, and the destructor last.
class ConfirmedLauncher {
public:
    ConfirmedLauncher();
    // Stops passing signals on; a kept launcher that was not waited for keeps running.
    ~ConfirmedLauncher();
    ConfirmedLauncher(const ConfirmedLauncher&) = delete;
    ConfirmedLauncher& operator=(const ConfirmedLauncher&) = delete;

    [[nodiscard]] bool Kept() const;

    // Waits until the kept launcher has ended and returns its exit code, or 1 when a signal ended
    // it; nothing when no launcher was kept. Blocks for as long as the new launcher runs.
    [[nodiscard]] std::optional<int> WaitForEnd();

private:
    friend bool RestartAndConfirm(const std::filesystem::path&, const std::vector<std::string>&, int64_t,
                                  ConfirmedLauncher*);
    // The kept process and what belongs to it, per platform.
    struct State;
    std::unique_ptr<State> state_;
};

// The confirming side, run each time the page says "ready" (or, without a page, once the first
// view is shown). On Windows: sets the event `eventName` when it is kConfirmStartPrefix followed
// by exactly 32 lower-case hex digits (IsConfirmStartName) and the event exists; any other name
// is left alone. On Linux: sends
// `eventName` over the inherited channel when it is valid UTF-8 beginning
// with kConfirmStartPrefix; does nothing for an empty or any other name, or when the variable
// names a descriptor that is not that socket. Started by a launcher of the earlier kind (no
// variable), it sends a datagram to the abstract socket of that name, where such a launcher
// listens, so that launchers already installed can update to this one. A full channel or queue
// is tried again briefly (at most a second), never longer. Never throws; a second call is
// harmless.
void ConfirmStart(std::string_view eventName);

}  // namespace Tav::Launcher

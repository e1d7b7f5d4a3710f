#include "selfupdate/restart_confirmation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "core/text.h"
#include "selfupdate/descriptor.h"
#include "selfupdate/restart_command.h"

extern char** environ;

namespace Tav::Launcher {
namespace {

// Where a signal handler finds the launcher to pass SIGINT and SIGTERM on to; 0 when none.
std::atomic<pid_t> passOnTo{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void PassSignalOn(int signal) {
    const int savedErrno = errno;
    const pid_t pid = passOnTo.load();
    // The kept launcher is this process's child and is reaped only after passing stops, so its
    // process id cannot name another process meanwhile.
    if (pid > 0) ::kill(pid, signal);
    errno = savedErrno;
}

// Waits until the pidfd reports the process ended, at most `timeoutMs` (-1: no limit); true when
// it ended.
bool WaitForExit(int pidfd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// The environment of the new launcher: this one's, with the channel's variable naming the
// descriptor it inherits (an inherited variable of the same name is dropped).
std::vector<std::string> ChildEnvironment() {
    const std::string prefix = std::string(kConfirmStartVariable) + "=";
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(prefix)) entries.emplace_back(*entry);
    }
    entries.push_back(prefix + std::to_string(kConfirmStartDescriptor));
    return entries;
}

pid_t Spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments, int channel) {
    std::vector<char*> argv;
    std::string program = executable.string();
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = ChildEnvironment();
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The new launcher starts with default signal handling and nothing blocked, whatever this
    // process ignores or blocks (SIGPIPE, for one). It gets the channel as descriptor 3 and no
    // other descriptor of ours beyond the standard three (ours are close-on-exec anyway).
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return -1;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attributes);
        return -1;
    }
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const bool prepared = posix_spawn_file_actions_adddup2(&actions, channel, kConfirmStartDescriptor) == 0 &&
                          posix_spawn_file_actions_addclosefrom_np(&actions, kConfirmStartDescriptor + 1) == 0;
    const int result =
        prepared ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) : -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return result == 0 ? pid : -1;
}

// The abstract socket address of an event name, where launchers of the earlier kind listen: a
// leading NUL, then the name's bytes.
std::optional<std::pair<sockaddr_un, socklen_t>> EventAddress(std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() > sizeof address.sun_path - 1) return std::nullopt;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return std::pair{address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

// Reads what arrived on the channel; true when one message is the event name.
bool Confirmed(int channel, std::string_view name) {
    for (;;) {
        char message[128];
        const ssize_t got = ::recv(channel, message, sizeof message, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (std::string_view(message, static_cast<size_t>(got)) == name) return true;
    }
}

}  // namespace

std::optional<std::string> MakeConfirmStartName() {
    uint32_t numbers[4];
    size_t filled = 0;
    while (filled < sizeof numbers) {
        const ssize_t got = ::getrandom(reinterpret_cast<char*>(numbers) + filled, sizeof numbers - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        filled += static_cast<size_t>(got);
    }
    std::string name(kConfirmStartPrefix);
    for (const uint32_t number : numbers) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", number);
        name += hex;
    }
    return name;
}

struct ConfirmedLauncher::State {
    mutable std::mutex mutex;
    pid_t pid = -1;
    int pidfd = -1;
    bool passing = false;
    struct sigaction previousInterrupt {};
    struct sigaction previousTerminate {};

    void Keep(pid_t child, int childPidfd) {
        const std::lock_guard lock(mutex);
        pid = child;
        pidfd = childPidfd;
        passOnTo = child;
        struct sigaction passOn {};
        passOn.sa_handler = PassSignalOn;
        sigemptyset(&passOn.sa_mask);
        passOn.sa_flags = SA_RESTART;
        passing = ::sigaction(SIGINT, &passOn, &previousInterrupt) == 0;
        passing = ::sigaction(SIGTERM, &passOn, &previousTerminate) == 0 && passing;
    }

    void StopPassingSignalsOn() {
        const std::lock_guard lock(mutex);
        if (!passing) return;
        passing = false;
        ::sigaction(SIGINT, &previousInterrupt, nullptr);
        ::sigaction(SIGTERM, &previousTerminate, nullptr);
        passOnTo = 0;
    }
};

ConfirmedLauncher::ConfirmedLauncher() : state_(std::make_unique<State>()) {}

ConfirmedLauncher::~ConfirmedLauncher() {
    state_->StopPassingSignalsOn();
    if (state_->pidfd >= 0) ::close(state_->pidfd);
}

bool ConfirmedLauncher::Kept() const {
    const std::lock_guard lock(state_->mutex);
    return state_->pid > 0;
}

std::optional<int> ConfirmedLauncher::WaitForEnd() {
    pid_t pid = -1;
    int pidfd = -1;
    {
        const std::lock_guard lock(state_->mutex);
        pid = state_->pid;
        pidfd = state_->pidfd;
    }
    if (pid <= 0) return std::nullopt;
    (void)WaitForExit(pidfd, -1);
    // Passing on stops before the reap: after it, the process id may name another process.
    state_->StopPassingSignalsOn();
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool RestartAndConfirm(const std::filesystem::path& executable, const std::vector<std::string>& ownArguments,
                       int64_t timeoutMs, ConfirmedLauncher* keep) {
    // 1. The event: its name for the command line, and the channel it is sent over.
    const std::optional<std::string> name = MakeConfirmStartName();
    int ends[2] = {-1, -1};
    if (!name || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    const Descriptor channel(ends[0]);
    int theirs = ends[1];
    if (theirs == kConfirmStartDescriptor) {
        // dup2 onto itself would leave it close-on-exec: give it another number first.
        const int moved = ::fcntl(theirs, F_DUPFD_CLOEXEC, kConfirmStartDescriptor + 1);
        ::close(theirs);
        if (moved < 0) return false;
        theirs = moved;
    }

    // 2, 3. Start the new launcher with our own options, the event's name and the channel.
    const pid_t child = Spawn(executable, RestartArguments(ownArguments, *name), theirs);
    ::close(theirs);  // only the child holds that end now
    if (child <= 0) return false;
    Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (pidfd.get() < 0) {
        ::kill(child, SIGKILL);  // cannot watch it: it must not run unwatched
        ::waitpid(child, nullptr, 0);
        return false;
    }

    // 4. Wait for the confirmation or the end of the child, whichever comes first; the
    //    confirmation wins a tie. A channel the child closed can bring no confirmation.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool confirmed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entries[2] = {{channel.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if ((entries[0].revents & POLLIN) != 0 && Confirmed(channel.get(), *name)) {
            confirmed = true;
            break;
        }
        if (entries[1].revents != 0 || (entries[0].revents & (POLLHUP | POLLERR)) != 0) break;
    }
    if (confirmed) {
        if (keep != nullptr) keep->state_->Keep(child, pidfd.release());
        return true;
    }

    // A child that did not confirm is ended, and reaped once it has gone.
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    if (WaitForExit(pidfd.get(), 10000)) ::waitpid(child, nullptr, 0);
    return false;
}

void ConfirmStart(std::string_view eventName) {
    if (eventName.empty() || !IsValidUtf8(eventName) || !eventName.starts_with(kConfirmStartPrefix)) return;
    const char* number = std::getenv(std::string(kConfirmStartVariable).c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (number == nullptr) {
        // Started by a launcher of the earlier kind, which listens on an abstract socket of that
        // name (and counts only what its child sends): confirm there, retrying a full queue.
        const auto address = EventAddress(eventName);
        const Descriptor sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!address || sender.get() < 0) return;
        while (::sendto(sender.get(), "ready", 5, MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address->first), address->second) < 0) {
            if ((errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return;
    }
    if (std::string_view(number) != std::to_string(kConfirmStartDescriptor)) return;
    // Only the socket the old launcher handed over, never whatever else has that number.
    struct stat info {};
    if (::fstat(kConfirmStartDescriptor, &info) != 0 || !S_ISSOCK(info.st_mode)) return;
    (void)::fcntl(kConfirmStartDescriptor, F_SETFD, FD_CLOEXEC);  // not for what this launcher starts
    for (;;) {
        if (::send(kConfirmStartDescriptor, eventName.data(), eventName.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the old launcher has gone
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd entry{kConfirmStartDescriptor, POLLOUT, 0};
        (void)::poll(&entry, 1, static_cast<int>(left.count()));
    }
}

}  // namespace Tav::Launcher

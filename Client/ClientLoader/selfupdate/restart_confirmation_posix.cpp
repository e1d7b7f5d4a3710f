#include "selfupdate/restart_confirmation.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/text.h"
#include "selfupdate/descriptor.h"
#include "selfupdate/restart_command.h"

extern char** environ;

namespace Tav::Launcher {
namespace {

// The abstract socket address for an event name: a leading NUL, then the name's bytes.
std::optional<std::pair<sockaddr_un, socklen_t>> EventAddress(std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() > sizeof address.sun_path - 1) return std::nullopt;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return std::pair{address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

// Drains the socket; true when one of the datagrams came from process `child`.
bool ConfirmedBy(int socket, pid_t child) {
    bool confirmed = false;
    for (;;) {
        char data[64];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) < 0) {
            if (errno == EINTR) continue;
            return confirmed;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
                ucred sender{};
                std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
                confirmed = confirmed || sender.pid == child;
            }
        }
    }
}

// Waits until the pidfd reports the process ended, at most `timeoutMs`; true when it ended.
bool WaitForExit(int pidfd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

pid_t Spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string program = executable.string();
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The new launcher starts with default signal handling and nothing blocked, whatever this
    // process ignores or blocks (SIGPIPE, for one). Our descriptors are all close-on-exec.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return -1;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return result == 0 ? pid : -1;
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

bool RestartAndConfirm(const std::filesystem::path& executable, const std::vector<std::string>& ownArguments,
                       int64_t timeoutMs) {
    // 1. The event: bind its name; a name that is already bound is someone else's event.
    const std::optional<std::string> name = MakeConfirmStartName();
    const auto address = name ? EventAddress(*name) : std::nullopt;
    if (!address) return false;
    const Descriptor event(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int passCredentials = 1;
    if (event.get() < 0 || ::bind(event.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0 ||
        ::setsockopt(event.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) != 0) {
        return false;
    }

    // 2, 3. Start the new launcher with our own options and the event's name.
    const pid_t child = Spawn(executable, RestartArguments(ownArguments, *name));
    if (child <= 0) return false;
    const Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (pidfd.get() < 0) {
        ::kill(child, SIGKILL);  // cannot watch it: it must not run unwatched
        ::waitpid(child, nullptr, 0);
        return false;
    }

    // 4. Wait for the event or the end of the child, whichever comes first; the event wins a tie.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool confirmed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entries[2] = {{event.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if ((entries[0].revents & POLLIN) != 0 && ConfirmedBy(event.get(), child)) {
            confirmed = true;
            break;
        }
        if (entries[1].revents != 0) break;
    }
    if (confirmed) return true;

    // A child that did not confirm is ended, and reaped once it has gone.
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    if (WaitForExit(pidfd.get(), 10000)) ::waitpid(child, nullptr, 0);
    return false;
}

void ConfirmStart(std::string_view eventName) {
    if (eventName.empty() || !IsValidUtf8(eventName) || !eventName.starts_with(kConfirmStartPrefix)) return;
    const auto address = EventAddress(eventName);
    if (!address) return;
    const Descriptor sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sender.get() < 0) return;
    (void)::sendto(sender.get(), "ready", 5, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address->first), address->second);
}

}  // namespace Tav::Launcher

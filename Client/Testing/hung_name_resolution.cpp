#include "Testing/hung_name_resolution.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Tav::Testing {

namespace {

std::string SystemFailure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The steps in this process: namespaces, loopback, the silent server, the resolver file.
std::string HangHere() {
    // 1. Namespaces of our own; the mount namespace's changes must not travel back to the
    //    machine's (shared propagation would carry them).
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return SystemFailure("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SystemFailure("private mounts");

    // 2. A new network starts with its loopback down.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return SystemFailure("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                     ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
    ::close(control);
    if (!up) return SystemFailure("loopback up");

    // 3. A DNS server that takes every query and never answers (an unbound port would answer with
    //    an ICMP refusal, which ends the lookup at once). Left open for the process's life.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return SystemFailure("silent name server");
    }

    // 4. The resolver file naming it, over the machine's one (in this namespace only). The file
    //    may go once mounted: the mount holds it.
    char file[] = "/tmp/tav-resolv-XXXXXX";
    const int descriptor = ::mkstemp(file);
    if (descriptor < 0) return SystemFailure("resolver file");
    const std::string text = "nameserver 127.0.0.1\noptions timeout:" + std::to_string(kHungLookupSeconds) +
                             " attempts:1\n";
    const bool written = ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(descriptor);
    const bool mounted = written && ::mount(file, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const std::string failure = mounted ? std::string() : SystemFailure("mount resolv.conf");
    ::unlink(file);
    return failure;
}

}  // namespace

bool CanHangNameResolution() {
    static const bool can = [] {
        const pid_t child = ::fork();
        if (child == 0) {
            // Only system calls here: the parent may have other threads.
            const bool made = ::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            ::_exit(made ? 0 : 1);
        }
        if (child < 0) return false;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return can;
}

void ExitAfterWithHungNameResolution(const std::function<std::string()>& body) {
    if (const std::string failure = HangHere(); !failure.empty()) {
        std::fprintf(stderr, "cannot hang name resolution: %s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(2);
    }
    const std::string failures = body();
    if (!failures.empty()) std::fprintf(stderr, "%s\n", failures.c_str());
    std::fflush(stderr);
    std::_Exit(failures.empty() ? 0 : 1);
}

}  // namespace Tav::Testing

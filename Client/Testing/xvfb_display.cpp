/*
 * Starts a private Xvfb server with posix_spawnp and learns its display from the server itself.
 * Through -displayfd, the server writes its chosen number to descriptor 3, which is the write end
 * of a pipe that this process reads byte by byte up to a line feed. XvfbDisplay owns the server's
 * pid, and its destructor stops the server with SIGTERM and reaps it.
 */
#include "Testing/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace Tav::Testing {

namespace {

// Generous: a loaded two-core machine starts Xvfb in well under a second.
constexpr int kStartTimeoutMs = 30000;
// The descriptor the server writes its display number to.
constexpr int kDisplayFd = 3;

// Waiting after the signal reaps the child so no zombie is left; an interrupted wait is retried.
void StopServer(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::unique_ptr<XvfbDisplay> XvfbDisplay::Start() {
    int fds[2];
    // Close-on-exec keeps both ends out of other children; the dup2 onto descriptor 3 gives Xvfb
    // an inheritable copy of the write end.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kDisplayFd);  // dup2 clears close-on-exec
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(kDisplayFd);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number instead of setting errno. ENOENT
    // means Xvfb is not installed, which gives nothing rather than an error.
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The write end is closed here so that read sees end-of-file if Xvfb exits without writing.
    close(fds[1]);
    if (spawned == ENOENT) {
        close(fds[0]);
        return nullptr;
    }
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(spawned));
    }
    // The server writes the number once it accepts clients, then a line feed.
    std::string number;
    bool complete = false;
    while (!complete) {
        pollfd readable{fds[0], POLLIN, 0};
        // Each byte may take up to 30 s; a timeout, an error or end-of-file stops the loop with
        // `complete` still false.
        if (poll(&readable, 1, kStartTimeoutMs) <= 0) break;
        char c = 0;
        const ssize_t got = read(fds[0], &c, 1);
        if (got <= 0) break;
        if (c == '\n') {
            // A line feed with no digits before it counts as a failure, and the server is stopped.
            complete = !number.empty();
            break;
        }
        number += c;
    }
    close(fds[0]);
    if (!complete) {
        StopServer(pid);
        throw std::runtime_error("Xvfb did not report a display");
    }
    // The digits become the display name, so "12\n" gives ":12".
    return std::unique_ptr<XvfbDisplay>(new XvfbDisplay(pid, ":" + number));
}

XvfbDisplay::~XvfbDisplay() { StopServer(pid_); }

}  // namespace Tav::Testing

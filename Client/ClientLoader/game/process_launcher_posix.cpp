#include "game/process_launcher_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <vector>

#include "core/text.h"

extern char** environ;

namespace Tav::Launcher {

namespace {

// How long the watcher waits before it looks at its stop request again; this bounds how long
// closing the launcher waits for the watcher, never how late the game's end is noticed.
constexpr int kWatchIntervalMs = 250;

// A patched game file carries no permission bits of its own; the owner must be able to run it.
void EnsureOwnerCanExecute(const std::filesystem::path& executable) {
    struct stat info {};
    if (stat(executable.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & S_IXUSR) == 0) {
        // A failure shows as the start's own error (permission denied) right after.
        (void)chmod(executable.c_str(), (info.st_mode & 07777) | S_IXUSR);
    }
}

// Starts `executable` in its own folder; returns 0 and the pid, or the error number.
int Spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
          pid_t& pid) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
        return error;
    }
    posix_spawnattr_t attributes;
    if (int error = posix_spawnattr_init(&attributes); error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    // The game starts as a program started from the desktop would: no signal blocked or ignored
    // because the launcher's toolkit chose so, and no descriptor but the standard three (the
    // Windows launcher passes no handles either).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int error = posix_spawn_file_actions_addchdir_np(&actions, executable.parent_path().c_str());
    if (error == 0) {
        error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&attributes, &none);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&attributes, &all);
    }
    // Its own session, as a program started from the desktop has: Ctrl+C in the launcher's
    // terminal, or closing that terminal, ends the launcher's process group and session, never
    // the game (closing the launcher never ends a running game).
    if (error == 0) {
        error = posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    if (error == 0) {
        error = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// Waits for the game in steps of kWatchIntervalMs. Posts GameExited as soon as the game has
// ended (or the wait failed, which counts as the end), unless a stop was requested: then it
// ends silently and leaves the game alone.
void Watch(const std::stop_token& stop, EventLoop& loop, IEventSink& sink, PostGate& gate,
           pid_t pid, int pidfd) {
    for (;;) {
        bool ended = false;
        if (pidfd >= 0) {
            pollfd watched{pidfd, POLLIN, 0};
            const int ready = poll(&watched, 1, kWatchIntervalMs);
            ended = ready > 0 || (ready < 0 && errno != EINTR);
        } else {
            // Without a pidfd (a kernel older than 5.3) ask for the child's state each step.
            const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
            ended = reaped != 0;
            if (!ended) {
                (void)poll(nullptr, 0, kWatchIntervalMs);
            }
        }
        if (ended) {
            // Reap the game so that it does not linger as a zombie; it has ended, so this never
            // blocks.
            (void)waitpid(pid, nullptr, WNOHANG);
            if (pidfd >= 0) {
                close(pidfd);
            }
            // The gate, not the stop token, decides: the destructor closes it before it asks
            // for the stop, so a post cannot slip in after the launcher was told to stop.
            (void)gate.Post(loop, sink, Events::GameExited{});
            return;
        }
        if (stop.stop_requested()) {
            if (pidfd >= 0) {
                close(pidfd);
            }
            return;
        }
    }
}

}  // namespace

PosixProcessLauncher::PosixProcessLauncher(EventLoop& loop, std::filesystem::path executable,
                                           LogLine log)
    : loop_(loop), executable_(std::move(executable)), log_(std::move(log)) {
    // The child changes to the game's folder before it runs the program, so the program's own
    // path must not depend on the launcher's working folder.
    std::error_code error;
    absoluteExecutable_ = std::filesystem::absolute(executable_, error);
    if (error) {
        absoluteExecutable_ = executable_;
    }
}

// No GameExited after this point; then the jthread asks the watcher to stop and joins it. The
// game keeps running.
PosixProcessLauncher::~PosixProcessLauncher() { gate_.Close(); }

void PosixProcessLauncher::Launch(const std::string& arguments, IEventSink& sink) {
    // 1. One game at a time: an earlier watcher has posted its GameExited already, so this is
    //    short.
    if (watcher_.joinable()) {
        watcher_.join();
    }

    // 2. Nothing starts with arguments that are not text.
    if (!IsValidUtf8(arguments)) {
        sink.OnEvent(Events::LaunchFailed{std::string(kInvalidGameArgumentsMessage)});
        return;
    }

    // 3. and 4. The command line as the Windows launcher forms it, for the log.
    if (log_) {
        log_("Starting the game: " + GameCommandLine(executable_, arguments));
    }

    // 5. The game's arguments are what the Windows rules make of that command line. The program
    //    name is the path itself rather than a split of it: a Linux path may hold a quote, which
    //    must not turn part of the path into arguments.
    std::vector<std::string> argv = SplitArguments(arguments);
    argv.insert(argv.begin(), executable_.string());
    EnsureOwnerCanExecute(absoluteExecutable_);
    pid_t pid = 0;
    if (const int error = Spawn(absoluteExecutable_, argv, pid); error != 0) {
        sink.OnEvent(Events::LaunchFailed{"Cannot start " + PathForMessage(executable_) + ": " +
                                          SystemErrorText(error)});
        return;
    }

    // 6. A pidfd tells the moment the game ends without a signal handler; it also works when the
    //    game has ended already (it stays a zombie until the watcher reaps it).
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    sink.OnEvent(Events::GameStarted{});
    try {
        watcher_ = std::jthread([&loop = loop_, &sink, &gate = gate_, pid, pidfd](
                                    std::stop_token stop) { Watch(stop, loop, sink, gate, pid, pidfd); });
    } catch (const std::system_error&) {
        // No watcher can follow this game. Rather than leave the controller waiting for an end
        // that it would never hear of, report the end now: the player can play again, and the
        // running game is left alone as always.
        if (pidfd >= 0) {
            close(pidfd);
        }
        loop_.Post(sink, Events::GameExited{});
    }
}

}  // namespace Tav::Launcher

/*
 * Starts a child with posix_spawn, wires its standard streams as ChildStreams asks, and lets a
 * test read its combined output line by line, probe a loopback port, signal it, stop it or wait
 * for its exit. The constructor leaves pid_ at -1 when spawning fails, and output_ at -1 when
 * output goes to a log file; the other methods check these before acting. ReadLine keeps
 * unfinished text in buffer_, and Finish drains through ReadLine, so Finish also returns text that
 * is already buffered. Stop, Finish and WaitForPort set pid_ to -1 once they reap the child, so
 * the destructor then skips it.
 */
#include "Testing/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace Tav::Testing {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into the strings of `texts`, so `texts` must outlive them and stay unchanged;
// the trailing null ends the list as argv and envp require, e.g. {"a","b"} gives three entries.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments,
                           std::optional<std::vector<std::string>> environment, Streams streams) {
    // With a log file no pipe is made, so output_ stays -1 and ReadLine returns nothing at once.
    const bool logged = !streams.logFile.empty();
    int output[2] = {-1, -1};
    int broken[2] = {-1, -1};
    if (!logged && (::pipe2(output, O_CLOEXEC) != 0 ||
                    (streams.errorReaderGone && ::pipe2(broken, O_CLOEXEC) != 0))) {
        ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
        return;
    }
    // Closing the read end before the spawn means no reader ever exists, so each write the child
    // makes to standard error fails.
    if (broken[0] >= 0) {
        ::close(broken[0]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (logged) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The file is opened in the child in append mode, and descriptor 2 is then made a copy of
        // 1, so output and error share one open file.
        posix_spawn_file_actions_addopen(&actions, 1, streams.logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        if (streams.closeInput) {
            posix_spawn_file_actions_addclose(&actions, 0);
        }
        if (streams.closeOutput) {
            posix_spawn_file_actions_addclose(&actions, 1);
        } else {
            // Output and error share the same write end, so the test reads them interleaved in a
            // single stream.
            posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        }
        if (streams.closeError) {
            posix_spawn_file_actions_addclose(&actions, 2);
        } else if (streams.errorReaderGone) {
            posix_spawn_file_actions_adddup2(&actions, broken[1], 2);
        } else {
            posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        }
    }
    // The child starts with SIGPIPE at its default, whatever the test process does with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The default set given to setsigdefault only takes effect with this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv = Pointers(arguments);
    // The empty fallback is never passed, because envp is used only when an environment was given;
    // an empty given list starts the child with no variables.
    std::vector<std::string> env = environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = Pointers(env);
    // posix_spawn does no PATH search, so arguments[0] must be a path; at() throws when
    // `arguments` is empty.
    const int error = posix_spawn(&pid_, arguments.at(0).c_str(), &actions, &attributes,
                                  argv.data(), environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent closes its write ends so that the read end reaches end of file once the child's
    // copies close; otherwise ReadLine would never see the end of output.
    if (output[1] >= 0) {
        ::close(output[1]);
    }
    if (broken[1] >= 0) {
        ::close(broken[1]);
    }
    output_ = output[0];
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << arguments[0] << ": " << std::strerror(error);
        pid_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) {
        ::close(output_);
    }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The newline is removed from the returned line; a carriage return before it stays.
        if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || output_ < 0) {
            return std::nullopt;
        }
        pollfd entry{output_, POLLIN, 0};
        // A poll that times out or fails goes round again, and the recomputed time left then ends
        // the loop.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t got = ::read(output_, chunk, sizeof chunk);
        // At end of file or a read error, a final line without a newline is returned once, and
        // later calls return nothing.
        if (got <= 0) {
            if (!buffer_.empty()) {
                std::string line;
                line.swap(buffer_);
                return line;
            }
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<size_t>(got));
    }
}

void ChildProcess::Signal(int signal) {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

bool ChildProcess::WaitForPort(uint16_t port, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (pid_ > 0 && Clock::now() < deadline) {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each attempt uses a new socket, e.g. with the default 30 s patience and a 20 ms pause up
        // to about 1500 attempts.
        const bool accepted = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(socket);
        if (accepted) {
            return true;
        }
        // Reaping a child that has exited lets the loop stop and return false without waiting out
        // `patience`.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ChildProcess::Stop(std::chrono::milliseconds patience) {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int ChildProcess::Finish(std::string* rest, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The timeout is clamped to 1 ms so that, once the time is up, each call still returns
        // complete lines already buffered instead of getting a negative duration.
        std::optional<std::string> line = ReadLine(std::max(left, std::chrono::milliseconds(1)));
        if (!line) {
            break;
        }
        if (rest != nullptr) {
            *rest += *line + "\n";
        }
    }
    // The output has ended (or the patience with it); wait for the exit within what is left.
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            break;
        }
        if (done < 0 || Clock::now() >= deadline) {
            ADD_FAILURE() << "the child did not end in time";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            // -2 marks a timeout, distinct from -1 for an exit by signal.
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // e.g. exit(3) gives 3, while a child ended by SIGTERM gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& drop,
                                         const std::vector<std::string>& add) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool dropped = false;
        for (const std::string& name : drop) {
            // A name matches only when followed by '=', so dropping "PATH" removes "PATH=/bin" but
            // keeps "PATHEXT=x".
            dropped = dropped || (text.size() > name.size() && text.starts_with(name) &&
                                  text[name.size()] == '=');
        }
        if (!dropped) {
            env.emplace_back(text);
        }
    }
    // `add` is appended without removing earlier entries, so a name that is in `add` but not in
    // `drop` appears twice.
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

}  // namespace Tav::Testing

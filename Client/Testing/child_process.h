// A tool, the launcher or a local server run as a real child process, with its standard output and
// error on one pipe that the test reads, in a log file, or with its standard streams closed or
// broken on purpose.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tav::Testing {

// How a child's standard streams are set up. Output and error go to the test's pipe unless
// closed; `errorReaderGone` gives standard error a pipe whose reader has already gone, so every
// write to it fails with EPIPE (or raises SIGPIPE). A server's streams: with `logFile` set, input
// comes from /dev/null and output and error are appended to the file (the other fields are
// ignored), for a child whose output is only read when it fails.
struct ChildStreams {
    bool closeInput = false;
    bool closeOutput = false;
    bool closeError = false;
    bool errorReaderGone = false;
    std::filesystem::path logFile = {};
};

class ChildProcess {
public:
    using Streams = ChildStreams;

    // Starts `arguments[0]` with `arguments` and, when given, exactly `environment`.
    explicit ChildProcess(std::vector<std::string> arguments,
                          std::optional<std::vector<std::string>> environment = std::nullopt,
                          Streams streams = {});
    // Kills a child that is still running and waits for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of output, or nothing at the end of output or after `timeout`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    void Signal(int signal);

    // Waits until something accepts connections on 127.0.0.1:`port`; false when the child ended
    // first or `patience` passed.
    [[nodiscard]] bool WaitForPort(uint16_t port, std::chrono::milliseconds patience = std::chrono::seconds(30));

    // Ends the child in order: SIGTERM, then SIGKILL when it is still there after `patience`.
    void Stop(std::chrono::milliseconds patience = std::chrono::seconds(5));

    // Reads the rest of the output into `rest` (when given) and waits for the exit, at most
    // `patience` (then the child is killed and the test fails). The exit code, or -1 when a signal
    // ended the child.
    int Finish(std::string* rest = nullptr,
               std::chrono::milliseconds patience = std::chrono::seconds(120));

    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// The current environment without the variables named (by "NAME") in `drop`, then `add`.
[[nodiscard]] std::vector<std::string> EnvironmentWith(const std::vector<std::string>& drop,
                                                       const std::vector<std::string>& add);

}  // namespace Tav::Testing

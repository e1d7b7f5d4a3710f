// A program started as a real Windows process for tests (CreateProcessW), its standard output and
// error going to a file that the test reads. Windows only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tav::Testing {

class WindowsChild {
public:
    // Starts `program` with `arguments` (each quoted for the command line), with the environment
    // variables `environment` (name, value) added to this process's; output goes to `output`.
    // Throws std::runtime_error when the process cannot be started.
    WindowsChild(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                 const std::filesystem::path& output,
                 const std::vector<std::pair<std::wstring, std::wstring>>& environment = {});
    ~WindowsChild();  // ends the process if it still runs
    WindowsChild(const WindowsChild&) = delete;
    WindowsChild& operator=(const WindowsChild&) = delete;

    // The exit code once the process has ended within `timeout`; nothing otherwise.
    std::optional<unsigned long> Wait(std::chrono::milliseconds timeout);
    void Terminate();

private:
    void* process_ = nullptr;
};

// Runs `program` to its end (at most `timeout`); the exit code and everything it printed.
struct ChildOutcome {
    std::optional<unsigned long> exitCode;
    std::string output;
};
ChildOutcome RunWindowsChild(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                             const std::filesystem::path& outputFile,
                             std::chrono::milliseconds timeout = std::chrono::minutes(3));

}  // namespace Tav::Testing

/*
 * Runs a program as a child process whose standard output and error both go to one file. The
 * constructor builds a quoted command line, opens the file as an inheritable handle, and briefly
 * adds the requested environment variables to this process so the child inherits them.
 * WindowsChild owns the process handle: Wait reads the exit code once the child ends, and the
 * destructor ends a child still running. RunWindowsChild scopes the child so it is ended and
 * released before the output file is read.
 */
#include <windows.h>

#include <stdexcept>

#include "Testing/temp_dir.h"
#include "Testing/windows_child.h"

namespace Tav::Testing {

namespace {

// Quoted so that CommandLineToArgvW gives the argument back: backslashes before a quote (or the
// closing quote) doubled, quotes escaped.
std::wstring Quote(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

}  // namespace

WindowsChild::WindowsChild(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                           const std::filesystem::path& output,
                           const std::vector<std::pair<std::wstring, std::wstring>>& environment) {
    std::wstring line = Quote(program.native());
    for (const std::wstring& argument : arguments) line += L" " + Quote(argument);
    // The handle must be inheritable, and CreateProcessW is called with inheritance on, for the
    // child to receive it as its standard handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the child's output file");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = file;
    startup.hStdError = file;
    // The child inherits this process's environment as it is while it starts.
    for (const auto& [name, value] : environment) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
    PROCESS_INFORMATION started{};
    const BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                     &started);
    // The added variables are deleted from this process again right after creation, so later
    // children do not see them.
    for (const auto& [name, value] : environment) ::SetEnvironmentVariableW(name.c_str(), nullptr);
    ::CloseHandle(file);
    // The file handle is closed first in both outcomes; the child holds its own inherited copy.
    if (!ok) throw std::runtime_error("cannot start the child process");
    ::CloseHandle(started.hThread);
    process_ = started.hProcess;
}

WindowsChild::~WindowsChild() {
    // A zero timeout only checks whether the child has ended; one still running is terminated
    // before its handle is closed.
    if (!Wait(std::chrono::milliseconds(0))) Terminate();
    ::CloseHandle(process_);
}

std::optional<unsigned long> WindowsChild::Wait(std::chrono::milliseconds timeout) {
    // A timeout or a failed wait both give nothing; the millisecond count is narrowed to a DWORD.
    if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
}

// The child is ended with exit code 9, and then up to 10 s are allowed for it to actually finish.
void WindowsChild::Terminate() {
    ::TerminateProcess(process_, 9);
    ::WaitForSingleObject(process_, 10000);
}

ChildOutcome RunWindowsChild(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                             const std::filesystem::path& outputFile, std::chrono::milliseconds timeout) {
    ChildOutcome outcome;
    {
        // The inner scope destroys the child, terminating it if the wait timed out, before the
        // file is read.
        WindowsChild child(program, arguments, outputFile);
        outcome.exitCode = child.Wait(timeout);
    }
    outcome.output = ReadFile(outputFile);
    return outcome;
}

}  // namespace Tav::Testing

// tav-restart-probe.exe: a stand-in for the launcher in the Windows self-update tests.
//
// It appends "pid=" and its process id, then its arguments (UTF-8), one per line, and "--" to the
// file named by TAV_PROBE_RECORD (when set), then acts as TAV_PROBE_MODE says:
//   "confirm" (default)  sets the event named after "--confirm-start" (after
//                        TAV_PROBE_CONFIRM_DELAY_MS, default 0) and exits with
//                        TAV_PROBE_EXIT_CODE (default 0) TAV_PROBE_LINGER_MS (default 100) after
//   "exit"               exits 3 at once
//   "hang"               sleeps until it is ended
//   "signer"             prints the signer text of the file TAV_PROBE_FILE as SignerOf finds it,
//                        then as RunningSignerOf finds it, then its version as ReadFileVersion
//                        reads it, one per line ("none" for nothing)
// Its version resource and signature are whatever the build and the tests give a copy of it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/file_version.h"
#include "selfupdate/restart_confirmation.h"

namespace {

using namespace Tav::Launcher;

std::string Utf8(const wchar_t* text) {
    const std::wstring_view view(text);
    return WideToUtf8(std::u16string(view.begin(), view.end()));
}

std::optional<long long> Number(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    if (value == nullptr) return std::nullopt;
    return std::wcstoll(value, nullptr, 10);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (const wchar_t* record = ::_wgetenv(L"TAV_PROBE_RECORD")) {
        std::ofstream out(std::filesystem::path(record), std::ios::app | std::ios::binary);
        out << "pid=" << ::GetCurrentProcessId() << '\n';
        for (int i = 1; i < argc; ++i) out << Utf8(argv[i]) << '\n';
        out << "--\n";
    }
    const wchar_t* modeText = ::_wgetenv(L"TAV_PROBE_MODE");
    const std::wstring_view mode = modeText != nullptr ? modeText : L"confirm";
    if (mode == L"exit") return 3;
    if (mode == L"hang") {
        for (;;) ::Sleep(INFINITE);
    }
    if (mode == L"signer") {
        const wchar_t* file = ::_wgetenv(L"TAV_PROBE_FILE");
        const std::filesystem::path path(file != nullptr ? file : L"");
        const std::optional<std::string> signer = SignerOf(path);
        const std::optional<std::string> running = RunningSignerOf(path);
        const std::optional<BuildVersion> version = ReadFileVersion(path);
        std::printf("%s\n%s\n%s\n", signer ? signer->c_str() : "none", running ? running->c_str() : "none",
                    version ? ToString(*version).c_str() : "none");
        return 0;
    }
    ::Sleep(static_cast<DWORD>(Number(L"TAV_PROBE_CONFIRM_DELAY_MS").value_or(0)));
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::wstring_view(argv[i]) == L"--confirm-start") ConfirmStart(Utf8(argv[i + 1]));
    }
    ::Sleep(static_cast<DWORD>(Number(L"TAV_PROBE_LINGER_MS").value_or(100)));
    return static_cast<int>(Number(L"TAV_PROBE_EXIT_CODE").value_or(0));
}

// The swap on Windows: a running executable cannot be deleted or overwritten, but it can be
// renamed. So the running file is renamed aside, the new file takes its name, and putting the
// previous launcher back is the same two renames the other way. Every rename is MoveFileExW,
// allowed to copy across volumes and to replace what is at the target.
#include <windows.h>

#include <string>
#include <thread>

#include "selfupdate/launcher_swap.h"

namespace Tav::Launcher {
namespace {

constexpr DWORD kRenameFlags = MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING;

std::filesystem::path WithSuffix(const std::filesystem::path& path, const std::wstring& suffix) {
    std::filesystem::path result = path;
    result += suffix;
    return result;
}

int Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), kRenameFlags) ? 0 : static_cast<int>(::GetLastError());
}

bool IsNotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::filesystem::path UniqueAsideName(const std::filesystem::path& base) {
    for (int i = 0; i < 100; ++i) {
        const std::filesystem::path candidate = i == 0 ? base : WithSuffix(base, L"-" + std::to_wstring(i));
        // A file, or a symbolic link itself; an executable still running stays, and so does a
        // folder: the next candidate is tried then.
        (void)::DeleteFileW(candidate.c_str());
        if (::GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) return candidate;
    }
    return base;
}

int MoveAside(const std::filesystem::path& own, const std::filesystem::path& aside, LinkFunction) {
    return Rename(own, aside);
}

int PutInPlace(const std::filesystem::path& staged, const std::filesystem::path& own, const std::filesystem::path&) {
    return Rename(staged, own);
}

int PutBack(const std::filesystem::path& aside, const std::filesystem::path& own, std::chrono::milliseconds patience,
            LinkFunction) {
    const auto start = std::chrono::steady_clock::now();
    int error = 0;
    for (;;) {
        // 1. What lies at the own path.
        bool free = false;
        if (::GetFileAttributesW(own.c_str()) == INVALID_FILE_ATTRIBUTES) {
            const DWORD queryError = ::GetLastError();
            if (IsNotFound(queryError)) {
                free = true;
            } else {
                error = static_cast<int>(queryError);  // cannot tell: try again later
            }
        } else if (const int moved = Rename(own, UniqueAsideName(WithSuffix(own, L".rejected"))); moved != 0) {
            // 2. The new launcher that failed (or a leftover) goes aside first.
            error = moved;
        } else {
            free = true;
        }
        // 3. The previous launcher takes its name again.
        if (free) {
            error = Rename(aside, own);
            if (error == 0) return 0;
        }
        if (std::chrono::steady_clock::now() - start >= patience) return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace Tav::Launcher

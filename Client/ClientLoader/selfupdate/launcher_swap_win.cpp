// The swap on Windows: a running executable cannot be deleted or overwritten, but it can be
// renamed. So the running file is renamed aside, the new file takes its name, and putting the
// previous launcher back is the same two renames the other way. Every rename is MoveFileExW,
// allowed to copy across volumes and to replace what is at the target, except the new launcher's,
// which goes through the handle its checks read it by. A rename refused because
// some program holds the file (virus scanners open a new executable for a moment) is tried again
// for a few seconds before it counts as failed.
#include <windows.h>

#include <aclapi.h>

#include <string>
#include <thread>

#include "core/text.h"
#include "selfupdate/held_file.h"
#include "selfupdate/launcher_swap.h"

namespace Tav::Launcher {
namespace {

constexpr DWORD kRenameFlags = MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING;

std::filesystem::path WithSuffix(const std::filesystem::path& path, const std::wstring& suffix) {
    std::filesystem::path result = path;
    result += suffix;
    return result;
}

// How long the swap's renames wait out a file that another program holds; a scanner holds a new
// executable for well under a second, and the swap happens at a safe moment with nobody waiting.
constexpr std::chrono::seconds kBusyPatience{5};

int Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), kRenameFlags) ? 0 : static_cast<int>(::GetLastError());
}

// A file held open without delete sharing answers with a sharing violation (or, for some holders,
// access denied or a lock violation); the same rename may succeed a moment later.
bool IsBusy(int error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

template <typename RenameOnce>
int RenameWhenFree(RenameOnce rename) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int error = rename();
        if (error == 0 || !IsBusy(error) || std::chrono::steady_clock::now() - start >= kBusyPatience) return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A file renamed out of ".update" keeps the DACL it was given there, its owner's alone, and other
// users of the machine could no longer start the launcher. An empty DACL that is not protected
// leaves the file just the entries its new folder hands down, as if it had been made there.
void InheritFromFolder(const std::filesystem::path& path) {
    ACL empty{};
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return;
    // Best effort: the launcher is in place either way, and its owner can still run it.
    (void)::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &empty, nullptr);
}

bool IsNotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::string ComparableFileName(const std::filesystem::path& name) {
    // The system's own upper-casing, as NTFS compares names (not a language's rules).
    std::wstring upper = name.native();
    if (!upper.empty()) (void)::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    return WideToUtf8(std::u16string(upper.begin(), upper.end()));
}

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
    return RenameWhenFree([&] { return Rename(own, aside); });
}

int PutInPlace(HeldFile& staged, const std::filesystem::path& own, const std::filesystem::path&) {
    const int error = RenameWhenFree([&] { return staged.RenameTo(own); });
    if (error == 0) InheritFromFolder(own);
    return error;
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

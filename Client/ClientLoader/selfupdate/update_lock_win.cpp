// UpdateLock on Windows: LockFileEx on ".update\update.lock", a handle that no child inherits.
//
// The folder and the file are made for the launcher's user alone, as on Linux (0700 and 0600): a
// protected DACL with one entry, full access for the user, inherited by everything made inside
// (the staged release too), so no other user of a shared machine can take the lock, or change a
// release between its check and its use. Both must be owned by the user (or by the token's
// default owner, the Administrators group for an elevated administrator); an older folder or
// file with wider permissions is narrowed.
#include <windows.h>

#include <aclapi.h>

#include <thread>
#include <utility>
#include <vector>

#include "selfupdate/update_lock.h"

namespace Tav::Launcher {
namespace {

// A token information block (TOKEN_USER, TOKEN_OWNER) read whole.
std::vector<unsigned char> TokenInformation(TOKEN_INFORMATION_CLASS kind) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    (void)::GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> information(size);
    if (size == 0 || !::GetTokenInformation(token, kind, information.data(), size, &size)) information.clear();
    ::CloseHandle(token);
    return information;
}

// Who may own the launcher's folder and lock, and the DACL that gives the user alone access.
class OwnerOnly {
public:
    OwnerOnly() : user_(TokenInformation(TokenUser)), owner_(TokenInformation(TokenOwner)) {
        if (user_.empty() || owner_.empty()) return;
        PSID user = User();
        const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user);
        acl_.resize(size);
        PACL acl = Acl();
        if (!::InitializeAcl(acl, size, ACL_REVISION) ||
            !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                     user) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            acl_.clear();
            return;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    bool valid() const { return !acl_.empty(); }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

    // True when `handle` (opened with READ_CONTROL and WRITE_DAC) is owned by this user and now
    // carries the owner-only DACL.
    bool Narrow(HANDLE handle) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR described = nullptr;
        if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &described) != ERROR_SUCCESS) {
            return false;
        }
        const bool mine = owner != nullptr && (::EqualSid(owner, User()) || ::EqualSid(owner, DefaultOwner()));
        ::LocalFree(described);
        return mine && ::SetSecurityInfo(handle, SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, Acl(), nullptr) == ERROR_SUCCESS;
    }

private:
    PSID User() { return reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid; }
    PSID DefaultOwner() { return reinterpret_cast<TOKEN_OWNER*>(owner_.data())->Owner; }
    PACL Acl() { return reinterpret_cast<PACL>(acl_.data()); }

    std::vector<unsigned char> user_;
    std::vector<unsigned char> owner_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// A handle of the folder or file at `path` itself (never through a link), with the rights to read
// its owner and set its DACL; INVALID_HANDLE_VALUE unless it is a folder (or a regular file) on
// disk that is no reparse point.
HANDLE OpenOwned(const std::filesystem::path& path, DWORD access, DWORD disposition, bool folder,
                 SECURITY_ATTRIBUTES* security) {
    const HANDLE handle = ::CreateFileW(
        path.c_str(), access | READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        security, disposition,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr);
    if (handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD wanted = folder ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != wanted) {
        ::CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// The lock file, opened for locking; INVALID_HANDLE_VALUE when there is none this user alone can
// open.
HANDLE OpenLockFile(const std::filesystem::path& folder) {
    OwnerOnly security;
    if (!security.valid()) return INVALID_HANDLE_VALUE;
    // 1. The staging folder inside the executable's folder, made for this user alone; an older one
    //    of this user is narrowed, one of another user or a link is no place for the lock.
    const std::filesystem::path staging = folder / L".update";
    if (!::CreateDirectoryW(staging.c_str(), security.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return INVALID_HANDLE_VALUE;
    }
    {
        const HANDLE handle = OpenOwned(staging, 0, OPEN_EXISTING, true, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
        const bool narrowed = security.Narrow(handle);
        ::CloseHandle(handle);
        if (!narrowed) return INVALID_HANDLE_VALUE;
    }
    // 2. The file itself, the same way.
    const HANDLE handle = OpenOwned(UpdateLock::LockFile(folder), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, false,
                                    security.attributes());
    if (handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    if (!security.Narrow(handle)) {
        ::CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

std::filesystem::path UpdateLock::LockFile(const std::filesystem::path& folder) {
    return folder / ".update" / "update.lock";
}

std::optional<UpdateLock> UpdateLock::Acquire(const std::filesystem::path& folder, std::stop_token stop,
                                              std::chrono::milliseconds patience) {
    const HANDLE handle = OpenLockFile(folder);
    if (handle == INVALID_HANDLE_VALUE) return UpdateLock(-1);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        OVERLAPPED whole{};
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
            return UpdateLock(reinterpret_cast<std::intptr_t>(handle));
        }
        if (::GetLastError() != ERROR_LOCK_VIOLATION) {
            ::CloseHandle(handle);
            return UpdateLock(-1);
        }
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
            ::CloseHandle(handle);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

UpdateLock::~UpdateLock() {
    // Closing the only handle releases the lock.
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace Tav::Launcher

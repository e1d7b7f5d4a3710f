#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stop_token>
#include <vector>

#include "Testing/temp_dir.h"
#include "selfupdate/update_lock.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;

// LockFileEx locks belong to the handle: a second launcher (here a second lock of this process)
// waits for the first, gives up after its patience or at a stop, and gets the lock once it is free.
TEST(UpdateLock, OneLauncherOfAFolderAtATime) {
    const Tav::Testing::TempDir dir;
    std::optional<UpdateLock> first = UpdateLock::Acquire(dir.path(), {}, 1s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::is_regular_file(UpdateLock::LockFile(dir.path())));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(UpdateLock::Acquire(dir.path(), {}, 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(UpdateLock::Acquire(dir.path(), stop.get_token(), 10s));

    first.reset();
    EXPECT_TRUE(UpdateLock::Acquire(dir.path(), {}, 300ms));
}

bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Sets a DACL that grants everyone everything on `path`, as a folder's inherited permissions may.
void GrantEveryone(const std::filesystem::path& path) {
    EXPLICIT_ACCESS_W everyone{};
    everyone.grfAccessPermissions = GENERIC_ALL;
    everyone.grfAccessMode = SET_ACCESS;
    everyone.grfInheritance = NO_INHERITANCE;
    everyone.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    everyone.Trustee.ptstrName = const_cast<wchar_t*>(L"EVERYONE");
    PACL acl = nullptr;
    ASSERT_EQ(::SetEntriesInAclW(1, &everyone, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    std::wstring name = path.native();
    EXPECT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                      nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(acl);
}

// The folder and the lock file are this user's alone: a protected DACL whose one entry is the
// user's, and the user (or the token's default owner) as owner. A lock file left with wider
// permissions is narrowed.
TEST(UpdateLock, TheFolderAndTheLockAreTheUsersAlone) {
    const Tav::Testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / ".update");
    { std::ofstream(UpdateLock::LockFile(dir.path())) << ""; }
    GrantEveryone(dir.path() / ".update");
    GrantEveryone(UpdateLock::LockFile(dir.path()));
    ASSERT_TRUE(UpdateLock::Acquire(dir.path(), {}, 1s));

    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
    ::CloseHandle(token);
    const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    for (const std::filesystem::path& path : {dir.path() / ".update", UpdateLock::LockFile(dir.path())}) {
        SCOPED_TRACE(path.string());
        PACL acl = nullptr;
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                          &acl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
        if ((control & SE_DACL_PROTECTED) == 0 && UnderWine()) {
            ::LocalFree(descriptor);
            GTEST_SKIP() << "Wine keeps no DACL of its own on a file: it derives one from the mode bits";
        }
        EXPECT_NE(control & SE_DACL_PROTECTED, 0);
        ASSERT_NE(acl, nullptr);
        ASSERT_EQ(acl->AceCount, 1);
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(acl, 0, &ace));
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), me));
        ::LocalFree(descriptor);
    }
}

}  // namespace
}  // namespace Tav::Launcher

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Testing/temp_dir.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/held_file.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;

// The signed copies of a test program that scripts/authenticode-test-files makes (openssl and
// osslsigncode run on Linux before the Windows tests), in the folder TAV_AUTHENTICODE_FILES names.
// Their CA is trusted in the test run's Wine prefix only.
std::optional<fs::path> SignedFiles() {
    const wchar_t* folder = ::_wgetenv(L"TAV_AUTHENTICODE_FILES");
    if (folder == nullptr || *folder == L'\0') return std::nullopt;
    return fs::path(folder);
}

// Wine's WinVerifyTrust is Wine's own: some verdicts differ from Windows (see the README).
bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class AuthenticodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto folder = SignedFiles();
        if (!folder) GTEST_SKIP() << "TAV_AUTHENTICODE_FILES is not set (scripts/test-windows makes the signed files)";
        files = *folder;
        signer = Tav::Testing::ReadFile(files / "signer.txt");
    }
    fs::path files;
    std::string signer;
};

// Verdicts Windows and Wine agree on: the signer of a good signature, and nothing for a file whose
// signature is missing or broken.
TEST_F(AuthenticodeTest, AGoodSignatureNamesItsSignerAndABrokenOrMissingOneNothing) {
    EXPECT_EQ(signer, "CN=Halvoria Test Signer, O=Tarnvik Test, C=SE");
    EXPECT_EQ(SignerOf(files / "leaf.exe"), signer);
    EXPECT_EQ(SignerOf(files / "leaf-again.exe"), signer);  // the same certificate: the same text
    EXPECT_EQ(RunningSignerOf(files / "leaf.exe"), signer);
    // Same common name, another organisation: another signer, which the updater refuses.
    EXPECT_EQ(SignerOf(files / "other-org.exe"), "CN=Halvoria Test Signer, O=Another Organisation, C=SE");
    for (const char* file : {"unsigned.exe", "changed-byte.exe", "missing.exe"}) {
        EXPECT_EQ(SignerOf(files / file), std::nullopt) << file;
        EXPECT_EQ(RunningSignerOf(files / file), std::nullopt) << file;
    }
    EXPECT_EQ(SignerOf(files), std::nullopt);  // a folder
}

// A held release is judged through its handle, from its start wherever the handle was left.
TEST_F(AuthenticodeTest, AHeldReleaseIsJudgedThroughItsHandle) {
    const Tav::Testing::TempDir dir;
    for (const char* file : {"leaf.exe", "changed-byte.exe", "unsigned.exe"}) {
        fs::copy_file(files / file, dir / file);
        const HeldFile held(dir / file);
        (void)held.ReadAll(1 << 30);
        EXPECT_EQ(SignerOfHeld(held), SignerOf(files / file)) << file;
    }
    const HeldFile held(dir / "leaf.exe");
    EXPECT_EQ(SignerOfHeld(held), signer);
}

// The trust decisions that are the system's: a root this machine does not trust, and a leaf whose
// validity has ended (which still names the running launcher). Wine accepts both, so under Wine
// only the running launcher's side is checked; the updater's handling of a refused signer is
// covered with a fake signer in its own tests.
TEST_F(AuthenticodeTest, AnUntrustedRootOrAnExpiredLeafIsRefusedForANewRelease) {
    EXPECT_EQ(RunningSignerOf(files / "expired.exe"), signer);
    if (UnderWine()) {
        GTEST_SKIP() << "Wine's WinVerifyTrust accepts an unknown root and an expired leaf; checked on Windows only";
    }
    EXPECT_EQ(SignerOf(files / "unknown-root.exe"), std::nullopt);
    EXPECT_EQ(RunningSignerOf(files / "unknown-root.exe"), std::nullopt);
    EXPECT_EQ(SignerOf(files / "expired.exe"), std::nullopt);
}

}  // namespace
}  // namespace Tav::Launcher

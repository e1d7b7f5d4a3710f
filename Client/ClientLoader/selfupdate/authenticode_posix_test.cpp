/*
 * Tests CheckAuthenticode on small PE executables built by Testing::MakeTestPe and signed with
 * osslsigncode in the fixture's temporary folder. One test expects a valid status and the expected
 * signer text across PE32, PE32+, files without resources and other signers. Another flips, cuts
 * or lengthens one good signed file and expects the matching refusal status for each change. A
 * third checks how digest strength is judged. osslsigncode's own verifier is also asked about a
 * good file and a changed one, so its judgement can be compared with CheckAuthenticode's.
 */
#include "selfupdate/authenticode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Testing/temp_dir.h"
#include "Testing/test_certificates.h"
#include "Testing/test_pe_file.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Status = AuthenticodeStatus;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::TestCertificate;
using Testing::WriteFile;

class AuthenticodeTest : public ::testing::Test {
protected:
    static const Testing::TestCertificates& Certs() { return Testing::SharedTestCertificates(); }

    // A test executable made with `options`, signed by `who` with osslsigncode.
    fs::path Signed(const std::string& name, const TestCertificate& who, const Testing::TestPeOptions& options = {},
                    const std::string& digest = "sha256") {
        // The unsigned executable is kept beside the signed one under the name plus ".unsigned";
        // the signed copy is written under `name`, and its path is returned.
        WriteFile(dir / (name + ".unsigned"), Testing::MakeTestPe(options));
        Testing::SignPeFile(dir / (name + ".unsigned"), dir / name, who, digest);
        return dir / name;
    }

    // Temporary folder that holds every file a test makes.
    TempDir dir;
};

TEST_F(AuthenticodeTest, ASignatureOfTheFilesOwnBytesNamesItsSignerWhoeverIssuedIt) {
    const struct {
        const char* what;
        const TestCertificate* who;
        Testing::TestPeOptions options;
        const char* signer;
    } cases[] = {
        {"PE32+", &Certs().signer, {}, Testing::kTestSignerText},
        {"PE32", &Certs().signer, {false, Testing::TestVersionResource{}}, Testing::kTestSignerText},
        {"no resources", &Certs().signer, {true, std::nullopt}, Testing::kTestSignerText},
        {"another organisation", &Certs().otherOrganisation, {}, "CN=Halvoria Test Signer, O=Someone Else, C=SE"},
        // Publishing judges the signature, not the trust: the players' Windows does that.
        {"an untrusted root", &Certs().untrusted, {}, Testing::kTestSignerText},
    };
    for (const auto& c : cases) {
        // Every case reuses the name launcher.exe, so each signing overwrites the previous case's
        // files before they are read.
        const fs::path file = Signed("launcher.exe", *c.who, c.options);
        const AuthenticodeCheck check = CheckAuthenticode(ReadFile(file));
        EXPECT_EQ(check.status, Status::valid) << c.what;
        EXPECT_EQ(check.signer, c.signer) << c.what;
    }
    // osslsigncode, which signed it, also accepts what it made of the test executable.
    EXPECT_TRUE(Testing::OsslsigncodeVerifies(Signed("launcher.exe", Certs().signer), Certs().trustFile));
}

TEST_F(AuthenticodeTest, UnsignedChangedCutOrUnreadableFilesAreRefused) {
    const std::string good = ReadFile(Signed("launcher.exe", Certs().signer));
    ASSERT_EQ(CheckAuthenticode(good).status, Status::valid);
    // XOR with 1 toggles the lowest bit, so the byte always differs from the original whatever its
    // value.
    const auto flip = [](std::string& bytes, size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 1); };
    const size_t checksum = 0x98 + 64;
    const size_t certificateEntry = 0x98 + 112 + 4 * 8;
    const struct {
        const char* what;
        std::function<void(std::string&)> change;
        Status expected;
    } cases[] = {
        {"unsigned", [](std::string& bytes) { bytes = Testing::MakeTestPe(); }, Status::notSigned},
        {"not PE", [](std::string& bytes) { bytes[0x80] = 'X'; }, Status::notPe},
        // Signing writes the checksum; it is left out of the digest.
        {"checksum changed", [&](std::string& bytes) { flip(bytes, checksum); }, Status::valid},
        {"code byte changed", [&](std::string& bytes) { flip(bytes, Testing::kTestPeCodeOffset); },
         Status::doesNotMatch},
        {"version byte changed", [&](std::string& bytes) { flip(bytes, Testing::kTestPeVersionOffset + 0x30); },
         Status::doesNotMatch},
        {"header byte changed", [&](std::string& bytes) { flip(bytes, 0x40); }, Status::doesNotMatch},
        {"signature value changed",
         [&](std::string& bytes) { flip(bytes, bytes.find_last_not_of('\0')); }, Status::doesNotMatch},
        {"byte appended", [](std::string& bytes) { bytes += '\0'; }, Status::doesNotMatch},
        {"cut by one byte", [](std::string& bytes) { bytes.pop_back(); }, Status::cutShort},
        {"cut inside the sections", [](std::string& bytes) { bytes.resize(Testing::kTestPeResourceOffset + 16); },
         Status::cutShort},
        {"cut before the table", [](std::string& bytes) { bytes.resize(0x600); }, Status::cutShort},
        {"table entry size wraps",
         [&](std::string& bytes) { for (size_t i = 4; i < 8; ++i) bytes[certificateEntry + i] = '\xFF'; },
         Status::cutShort},
        {"certificate revision 1", [&](std::string& bytes) { bytes[0x600 + 5] = 0x01; }, Status::unreadable},
        {"not PKCS #7", [&](std::string& bytes) { bytes[0x600 + 8] = 0x05; }, Status::unreadable},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the good file, so one case's change never carries
        // into the next.
        std::string bytes = good;
        c.change(bytes);
        // The case name is printed with any failure, so a failing row can be told apart from the
        // others.
        EXPECT_EQ(CheckAuthenticode(bytes).status, c.expected) << c.what;
    }
    // osslsigncode agrees about a changed byte.
    std::string changed = good;
    // This is the same code-byte change as the doesNotMatch row, written to disk so that
    // osslsigncode judges it too.
    flip(changed, Testing::kTestPeCodeOffset);
    WriteFile(dir / "changed.exe", changed);
    EXPECT_FALSE(Testing::OsslsigncodeVerifies(dir / "changed.exe", Certs().trustFile));
}

TEST_F(AuthenticodeTest, ADigestWeakerThanSha256IsRefused) {
    // SHA-1 is refused as weakDigest while SHA-512 passes, so a digest stronger than SHA-256 is
    // accepted.
    EXPECT_EQ(CheckAuthenticode(ReadFile(Signed("sha1.exe", Certs().signer, {}, "sha1"))).status, Status::weakDigest);
    EXPECT_EQ(CheckAuthenticode(ReadFile(Signed("sha512.exe", Certs().signer, {}, "sha512"))).status, Status::valid);
}

}  // namespace
}  // namespace Tav::Launcher

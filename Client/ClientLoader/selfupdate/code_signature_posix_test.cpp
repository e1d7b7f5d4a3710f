/*
 * Tests the Linux signature block end to end. Files signed with SignFile by test certificates are
 * judged with SignerOf, RunningSignerOf and IsValidSignature, and CertificateSubjectText is
 * checked against the reversed X.500 form. Cases cover untrusted, expired and non-code-signing
 * signers, paths that are not readable files, single changed bytes, re-signing, and chains carried
 * in the block. They also cover the trust store variables and blocks made and verified by the
 * openssl command. Each test works in its own temporary folder.
 */
#include "selfupdate/code_signature.h"
#include "selfupdate/signature_block.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Testing/temp_dir.h"
#include "Testing/test_certificates.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::CertificateRequest;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::TestCertificate;
using Testing::WriteFile;

class CodeSignatureTest : public ::testing::Test {
protected:

    // A file with `content`, signed by `who`.
    fs::path Signed(const std::string& name, const TestCertificate& who, const std::string& content = "launcher bytes") {
        // SignFile replaces the plain file in place, so the returned path names the signed file.
        const fs::path file = dir / name;
        WriteFile(file, content);
        SignFile(file, who.certificate, who.key, std::nullopt);
        return file;
    }

    static const Testing::TestCertificates& Certs() { return Testing::SharedTestCertificates(); }

    TempDir dir;
};

TEST_F(CodeSignatureTest, ASignedFileNamesItsSignerAndAnotherOrganisationIsAnotherSigner) {
    const fs::path first = Signed("first", Certs().signer, "one launcher");
    const fs::path second = Signed("second", Certs().signer, "another launcher");
    const fs::path other = Signed("other", Certs().otherOrganisation);
    EXPECT_EQ(SignerOf(first), Testing::kTestSignerText);
    // Two contents signed by the same certificate give the same text: the signer depends on the
    // certificate, not on the bytes.
    EXPECT_EQ(SignerOf(second), SignerOf(first));
    // A certificate from another organisation gives a different text, so the two signers are told
    // apart.
    EXPECT_EQ(SignerOf(other), "CN=Halvoria Test Signer, O=Someone Else, C=SE");
}

TEST_F(CodeSignatureTest, NoSignerForUnsignedUntrustedExpiredOrNonCodeSigningFiles) {
    WriteFile(dir / "unsigned", "launcher bytes");
    fs::create_directory(dir / "folder");
    // mkfifo must succeed here, or the fifo row would only test a missing file.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const fs::path cases[] = {
        dir / "unsigned",
        dir / "missing",
        dir / "folder",
        dir / "fifo",  // must not block
        Signed("untrusted", Certs().untrusted),
        Signed("expired", Certs().expired),
        Signed("server-only", Certs().noCodeSigning),
    };
    for (const fs::path& file : cases) {
        // The file name is printed with any failure.
        EXPECT_EQ(SignerOf(file), std::nullopt) << file.filename();
    }
}

// The running launcher's signature was judged in full when it was installed: an expired
// certificate still names its signer, so that the launcher keeps updating itself. A release is
// judged in full, dates included.
TEST_F(CodeSignatureTest, TheRunningLaunchersSignerOutlivesItsCertificateAReleasesDoesNot) {
    const fs::path expired = Signed("expired", Certs().expired);
    // The same expired file gives no signer to SignerOf but gives one to RunningSignerOf.
    EXPECT_EQ(SignerOf(expired), std::nullopt);
    EXPECT_EQ(RunningSignerOf(expired), Testing::kTestSignerText);
    EXPECT_EQ(RunningSignerOf(Signed("valid", Certs().signer)), Testing::kTestSignerText);
    // Only the dates are let go: the chain and the usage still count, and so does every byte.
    EXPECT_EQ(RunningSignerOf(Signed("untrusted", Certs().untrusted)), std::nullopt);
    EXPECT_EQ(RunningSignerOf(Signed("server-only", Certs().noCodeSigning)), std::nullopt);
    std::string changed = ReadFile(expired);
    // This toggles a bit in the content before the block, so only the digest check can catch it.
    changed[3] ^= 1;
    WriteFile(dir / "changed", changed);
    EXPECT_EQ(RunningSignerOf(dir / "changed"), std::nullopt);
}

// What a publisher can tell without a trust store: whether the block is a valid signature of the
// bytes before it, whoever signed.
TEST_F(CodeSignatureTest, AValidSignatureNeedsNoTrustStoreButMatchingBytes) {
    for (const TestCertificate* who : {&Certs().signer, &Certs().untrusted, &Certs().expired}) {
        const std::string bytes = ReadFile(Signed("file", *who, "launcher bytes"));
        EXPECT_TRUE(IsValidSignature(bytes)) << who->certificate.filename();
        std::string changed = bytes;
        changed[0] ^= 1;  // stamped or changed after signing
        EXPECT_FALSE(IsValidSignature(changed)) << who->certificate.filename();
    }
    // Plain bytes have no trailer at all.
    EXPECT_FALSE(IsValidSignature("launcher bytes"));
    // The trailer's length reads little-endian as 0x0101010101010101, far more than the 14 bytes
    // before the trailer, so SplitSigned refuses it before any parsing.
    EXPECT_FALSE(IsValidSignature(std::string("launcher bytes") + std::string(8, '\x01') + "TAVSIG01"));
}

// SSL_CERT_FILE and SSL_CERT_DIR replace the system trust store, each alone too, as they do for
// downloads. The system store is replaced here by the test authority (a private mount over
// /etc/ssl/certs, which needs root), and the probe asks SignerOf under each environment.
TEST_F(CodeSignatureTest, TheTrustStoreVariablesReplaceTheSystemStore) {
    // The test is skipped unless it runs as root and unshare can make a mount namespace.
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
        GTEST_SKIP() << "a private mount namespace needs root";
    }
    const fs::path system = dir / "system-certs";
    fs::create_directories(system);
    // The system's bundle file and its hashed folder, as Debian keeps them there.
    fs::copy_file(Certs().ca.certificate, system / "ca-certificates.crt");
    // openssl rehash makes the hash-named links through which OpenSSL looks certificates up in a
    // folder.
    ASSERT_EQ(std::system(("openssl rehash '" + system.string() + "' 2>/dev/null").c_str()), 0);
    const fs::path file = Signed("file", Certs().signer);
    const auto signerWith = [&](const std::string& variables) {
        // Inside a private mount namespace, the copied folder is bound over /etc/ssl/certs, both
        // variables are removed, and only `variables` is set. The probe program then prints the
        // signer text, or none, for the signed file.
        const std::string command = "unshare -m sh -c \"mount --bind '" + system.string() +
                                    "' /etc/ssl/certs && exec env -u SSL_CERT_FILE -u SSL_CERT_DIR " + variables +
                                    " TAV_PROBE_MODE=signer TAV_PROBE_FILE='" + file.string() + "' '" +
                                    std::string(TAV_RESTART_PROBE) + "'\"";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[256];
        // Reads the probe's whole output to end of stream; a failed popen leaves the output empty,
        // which fails every expectation.
        for (size_t got; pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
        if (pipe != nullptr) ::pclose(pipe);
        return output;
    };
    const std::string trusted = std::string(Testing::kTestSignerText) + "\n";
    const std::string otherAuthority = Certs().untrustedCa.certificate.string();
    EXPECT_EQ(signerWith(""), trusted);  // the system store, with the test authority in it
    // SSL_CERT_FILE set alone replaces both system locations, so the system folder holding the
    // test authority is no longer read.
    EXPECT_EQ(signerWith("SSL_CERT_FILE='" + otherAuthority + "'"), "none\n");
    // An empty folder set alone trusts nothing, even though the system bundle holds the test
    // authority.
    EXPECT_EQ(signerWith("SSL_CERT_DIR='" + Certs().emptyFolder.string() + "'"), "none\n");
    // Either variable, naming a location that holds the test authority, restores trust.
    EXPECT_EQ(signerWith("SSL_CERT_FILE='" + Certs().trustFile.string() + "'"), trusted);
    EXPECT_EQ(signerWith("SSL_CERT_DIR='" + system.string() + "'"), trusted);
}

TEST_F(CodeSignatureTest, AChangedByteAnywhereBreaksTheSignature) {
    // The content is 4000 bytes, so offsets 0, 2000 and 3999 fall in the content, and blockStart
    // is the first byte of the block.
    const fs::path original = Signed("original", Certs().signer, std::string(4000, 'x'));
    const std::string bytes = ReadFile(original);
    ASSERT_EQ(SignerOf(original), Testing::kTestSignerText);
    const size_t blockStart = UnsignedContent(bytes).size();
    // These cover the content's first, middle and last bytes, and the block's first, 41st, a
    // middle and its last byte (size - 17). They also cover the first and last length bytes (size
    // - 16 and size - 9) and the magic's last byte.
    const size_t positions[] = {0, 2000, 3999, blockStart, blockStart + 40, (blockStart + bytes.size() - 16) / 2,
                                bytes.size() - 17, bytes.size() - 16, bytes.size() - 9, bytes.size() - 1};
    for (const size_t at : positions) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        WriteFile(dir / "changed", changed);
        EXPECT_EQ(SignerOf(dir / "changed"), std::nullopt) << "byte " << at << " of " << bytes.size();
    }
    // Cut short or lengthened, the block no longer fits.
    WriteFile(dir / "cut", bytes.substr(1));
    // The trailing "x" moves the magic off the end of the file.
    WriteFile(dir / "longer", "x" + bytes + "x");
    EXPECT_EQ(SignerOf(dir / "cut"), std::nullopt);
    EXPECT_EQ(SignerOf(dir / "longer"), std::nullopt);
}

TEST_F(CodeSignatureTest, SigningAgainReplacesTheBlock) {
    const fs::path file = Signed("file", Certs().otherOrganisation, "payload");
    // The second signing strips the first block, so the content stays exactly "payload".
    SignFile(file, Certs().signer.certificate, Certs().signer.key, std::nullopt);
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(UnsignedContent(bytes), "payload");
    // find returns the first occurrence, so a match at size - 8 shows the magic appears only once.
    EXPECT_EQ(bytes.find(kSignatureMagic), bytes.size() - 8);
    EXPECT_EQ(SignerOf(file), Testing::kTestSignerText);
}

TEST_F(CodeSignatureTest, AnIntermediateCertificateCarriedInTheBlockBuildsTheChain) {
    CertificateRequest intermediate{{{"C", "SE"}, {"CN", "Tarnvik Test Intermediate"}}, std::nullopt, true};
    const TestCertificate middle = Testing::IssueCertificate(dir.path(), "intermediate", intermediate, Certs().ca);
    const TestCertificate leaf = Testing::IssueCertificate(
        dir.path(), "leaf", {{{"C", "SE"}, {"O", "Tarnvik Test"}, {"CN", "Chained Signer"}}}, middle);
    WriteFile(dir / "file", "payload");
    SignFile(dir / "file", leaf.certificate, leaf.key, std::nullopt);
    // Without the intermediate carried in the block, no chain reaches the trusted root.
    EXPECT_EQ(SignerOf(dir / "file"), std::nullopt);
    SignFile(dir / "file", leaf.certificate, leaf.key, middle.certificate);
    // Once carried in the block, the intermediate links the leaf to the trusted root.
    EXPECT_EQ(SignerOf(dir / "file"), "CN=Chained Signer, O=Tarnvik Test, C=SE");
    // A block that carries the root itself still needs the root in the trust store.
    const fs::path untrusted = Signed("untrusted", Certs().untrusted);
    SignFile(untrusted, Certs().untrusted.certificate, Certs().untrusted.key, Certs().untrustedCa.certificate);
    EXPECT_EQ(SignerOf(untrusted), std::nullopt);
}

TEST_F(CodeSignatureTest, SigningRefusesAKeyOfAnotherCertificate) {
    WriteFile(dir / "file", "payload");
    // The key belongs to a different certificate than the one given.
    EXPECT_THROW(SignFile(dir / "file", Certs().signer.certificate, Certs().expired.key, std::nullopt),
                 std::runtime_error);
    // The file is unchanged after the throw.
    EXPECT_EQ(ReadFile(dir / "file"), "payload");
}

// The block is the one the openssl command makes, in both directions.
TEST_F(CodeSignatureTest, BlocksMatchWhatTheOpensslCommandSignsAndVerifies) {
    WriteFile(dir / "payload", "launcher made elsewhere");
    const std::string sign = "openssl cms -sign -binary -md sha256 -outform DER -signer '" +
                             Certs().signer.certificate.string() + "' -inkey '" + Certs().signer.key.string() +
                             "' -in '" + (dir / "payload").string() + "' -out '" + (dir / "block").string() + "'";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    const std::string block = ReadFile(dir / "block");
    std::string length;
    // openssl's block length is written as an 8-byte little-endian value, as SignFile writes it,
    // then the magic follows.
    for (int i = 0; i < 8; ++i) length += static_cast<char>((block.size() >> (8 * i)) & 0xFF);
    WriteFile(dir / "signed-by-openssl", "launcher made elsewhere" + block + length + "TAVSIG01");
    EXPECT_EQ(SignerOf(dir / "signed-by-openssl"), Testing::kTestSignerText);

    const fs::path ours = Signed("ours", Certs().signer, "launcher made here");
    const std::string bytes = ReadFile(ours);
    const std::string content(UnsignedContent(bytes));
    WriteFile(dir / "content", content);
    // The block lies between the content and the 16-byte trailer.
    WriteFile(dir / "our-block", bytes.substr(content.size(), bytes.size() - content.size() - 16));
    // -purpose any matches the purpose VerifiedSigner sets, and trust comes only from trustFile.
    const std::string verify = "openssl cms -verify -binary -inform DER -purpose any -in '" +
                               (dir / "our-block").string() + "' -content '" + (dir / "content").string() +
                               "' -CAfile '" + Certs().trustFile.string() + "' -out /dev/null 2>/dev/null";
    EXPECT_EQ(std::system(verify.c_str()), 0);
}

TEST_F(CodeSignatureTest, SubjectTextsFollowTheReversedX500FormWithItsQuoting) {
    const struct {
        std::vector<std::pair<std::string, std::string>> subject;
        std::string text;
    } cases[] = {
        {{{"C", "SE"}, {"ST", "Sk\xC3\xA5ne"}, {"L", "Malm\xC3\xB6"}, {"O", "Tarnvik"}, {"OU", "Build"}, {"CN", "Signer"}},
         "CN=Signer, OU=Build, O=Tarnvik, L=Malm\xC3\xB6, S=Sk\xC3\xA5ne, C=SE"},
        {{{"DC", "com"}, {"DC", "tarnvik"}, {"street", "Storgatan 1"}, {"serialNumber", "5566"},
          {"emailAddress", "sign@tarnvik.test"}},
         "E=sign@tarnvik.test, SERIALNUMBER=5566, STREET=Storgatan 1, DC=tarnvik, DC=com"},
        {{{"O", "Tarnvik, Inc."}, {"CN", " lead"}}, "CN=\" lead\", O=\"Tarnvik, Inc.\""},
        {{{"CN", "trail "}}, "CN=\"trail \""},
        {{{"CN", "Say \"hi\""}}, "CN=\"Say \"\"hi\"\"\""},
        {{{"CN", "a+b"}, {"O", "a=b"}, {"OU", "<x>"}, {"L", "#1"}, {"ST", "a;b"}},
         "S=\"a;b\", L=\"#1\", OU=\"<x>\", O=\"a=b\", CN=\"a+b\""},
        {{{"CN", "two\nlines"}}, "CN=\"two\nlines\""},
        {{{"2.5.4.12", "Signer"}, {"1.2.3.4", ""}}, "1.2.3.4=\"\", 2.5.4.12=Signer"},
    };
    // `n` keeps each certificate's file names distinct within the folder.
    int n = 0;
    for (const auto& c : cases) {
        const TestCertificate made =
            Testing::IssueCertificate(dir.path(), "subject" + std::to_string(n++), {c.subject}, Certs().ca);
        EXPECT_EQ(CertificateSubjectText(ReadFile(made.certificate)), c.text);
    }
    // Text that holds no PEM certificate gives nothing.
    EXPECT_EQ(CertificateSubjectText("not a certificate"), std::nullopt);
}

}  // namespace
}  // namespace Tav::Launcher

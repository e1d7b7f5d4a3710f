// The operators' tools for a launcher release, run as processes: stamp, sign, publish.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "Testing/temp_dir.h"
#include "Testing/test_certificates.h"
#include "Testing/test_pe_file.h"
#include "formats/file_hash.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/file_version.h"
#include "selfupdate/release_file.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;
using ::testing::HasSubstr;

// exitCode stays -1 if the process could not be started or did not exit normally, for example when
// killed by a signal.
struct ToolRun {
    int exitCode = -1;
    std::string output;  // standard output and error
};

// Runs the command through the shell with stderr sent into stdout. It reads until end of file
// before pclose, so the full output is collected before the exit status is taken.
ToolRun RunTool(const std::string& command) {
    ToolRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, got);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Single quotes keep the shell from splitting or expanding the temporary paths.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class ReleaseToolsTest : public ::testing::Test {
protected:
    static const Testing::TestCertificates& Certs() { return Testing::SharedTestCertificates(); }

    // Each test gets its own copy of the TAV_RESTART_PROBE executable under the given name, so
    // stamping and signing never touch the built file.
    fs::path Built(const std::string& name) {
        const fs::path file = dir / name;
        fs::copy_file(TAV_RESTART_PROBE, file);
        return file;
    }
    static ToolRun Stamp(const fs::path& file, const std::string& version) {
        return RunTool(std::string(TAV_STAMP_TOOL) + " " + Quoted(file) + " " + version);
    }
    static ToolRun Sign(const fs::path& file, const Testing::TestCertificate& who) {
        return RunTool(std::string(TAV_SIGN_TOOL) + " --cert " + Quoted(who.certificate) + " --key " + Quoted(who.key) +
                       " " + Quoted(file));
    }
    ToolRun PublishLauncher(const fs::path& file) {
        return RunTool(std::string(TAV_PUBLISH_TOOL) + " --launcher " + Quoted(file) + " " + Quoted(releases));
    }

    // `dir` must be declared before `releases`, because the initializer of `releases` uses it and
    // members are built in the order they are declared.
    TempDir dir;
    const fs::path releases = dir / "releases";
};

TEST_F(ReleaseToolsTest, StampSignAndPublishALauncherRelease) {
    const fs::path launcher = Built("LauncherApp");
    EXPECT_EQ(Stamp(launcher, "1.0.0.2").exitCode, 0);
    const ToolRun signing = Sign(launcher, Certs().signer);
    EXPECT_EQ(signing.exitCode, 0) << signing.output;
    EXPECT_THAT(signing.output, HasSubstr(Testing::kTestSignerText));
    const ToolRun publishing = PublishLauncher(launcher);
    ASSERT_EQ(publishing.exitCode, 0) << publishing.output;

    // The release file has to agree with the published copy on name, size, SHA-256, signer and
    // stamped version.
    const auto release = ParseReleaseFile(ReadFile(releases / "launcher.txt"));
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, (BuildVersion{1, 0, 0, 2}));
    EXPECT_EQ(release->file, "LauncherApp-1.0.0.2");
    EXPECT_EQ(release->size, fs::file_size(launcher));
    EXPECT_EQ(release->sha256, HashFile(launcher));
    EXPECT_EQ(ReadFile(releases / release->file), ReadFile(launcher));
    EXPECT_EQ(SignerOf(releases / release->file), Testing::kTestSignerText);
    EXPECT_EQ(ReadFileVersion(releases / release->file), (BuildVersion{1, 0, 0, 2}));

    // Publishing the same file again is harmless; another file under the same version is refused.
    EXPECT_EQ(PublishLauncher(launcher).exitCode, 0);
    // Signing again with another certificate changes the bytes but not the version. Publishing
    // must then refuse, and the copy already published must keep its first signer.
    ASSERT_EQ(Sign(launcher, Certs().otherOrganisation).exitCode, 0);
    const ToolRun clash = PublishLauncher(launcher);
    EXPECT_EQ(clash.exitCode, 1);
    EXPECT_THAT(clash.output, HasSubstr("already published with other content"));
    EXPECT_EQ(SignerOf(releases / release->file), Testing::kTestSignerText);
}

TEST_F(ReleaseToolsTest, TheToolsRefuseWhatWouldMakeABadRelease) {
    const fs::path launcher = Built("LauncherApp");
    // Every run happens while the array is built, in the order listed. The key mismatch fails to
    // sign, so the launcher is still unsigned when "publish: unsigned" runs.
    const struct {
        const char* what;
        ToolRun run;
        int exitCode;
    } cases[] = {
        {"stamp: not a version", Stamp(launcher, "1.0.0"), 1},
        {"stamp: does not fit", Stamp(launcher, "4294967295.4294967295.4294967295.4294967295"), 1},
        {"stamp: no arguments", RunTool(TAV_STAMP_TOOL), 2},
        {"stamp: not an executable", Stamp(Certs().signer.certificate, "1.0.0.2"), 1},
        {"sign: no key", RunTool(std::string(TAV_SIGN_TOOL) + " --cert " + Quoted(Certs().signer.certificate) + " " +
                                 Quoted(launcher)),
         2},
        {"sign: a key of another certificate",
         RunTool(std::string(TAV_SIGN_TOOL) + " --cert " + Quoted(Certs().signer.certificate) + " --key " +
                 Quoted(Certs().expired.key) + " " + Quoted(launcher)),
         1},
        {"publish: unsigned", PublishLauncher(launcher), 1},
        {"publish: arguments", RunTool(std::string(TAV_PUBLISH_TOOL) + " --launcher " + Quoted(launcher)), 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run.exitCode, c.exitCode) << c.what << ": " << c.run.output;
    }
    // A file stamped after it was signed carries a block that no longer signs its bytes: every
    // launcher would refuse it, so it is not published, whoever signed it and whether or not
    // this machine trusts them.
    for (const Testing::TestCertificate* who : {&Certs().signer, &Certs().untrusted}) {
        // Stamp, sign, stamp again: the second stamp changes bytes the signature covers.
        // launcher.txt must not exist after either pass.
        ASSERT_EQ(Stamp(launcher, "1.0.0.2").exitCode, 0);
        ASSERT_EQ(Sign(launcher, *who).exitCode, 0);
        ASSERT_EQ(Stamp(launcher, "1.0.0.3").exitCode, 0);
        const ToolRun changed = PublishLauncher(launcher);
        EXPECT_EQ(changed.exitCode, 1) << changed.output;
        EXPECT_THAT(changed.output, HasSubstr("does not match its content"));
        EXPECT_FALSE(fs::exists(releases / "launcher.txt"));
    }
    ASSERT_EQ(Stamp(launcher, "0.0.0.0").exitCode, 0);

    // Build number 0, or no stamp at all, is never published.
    ASSERT_EQ(Sign(launcher, Certs().signer).exitCode, 0);  // stamped 0.0.0.0 as built
    EXPECT_EQ(PublishLauncher(launcher).exitCode, 1);
    EXPECT_FALSE(fs::exists(releases / "launcher.txt"));
}

// A Windows launcher, signed with Authenticode by osslsigncode as an operator would sign it.
TEST_F(ReleaseToolsTest, PublishAWindowsLauncherRelease) {
    // Only the FileVersion string holds a build number above 65535.
    WriteFile(dir / "built.exe", Testing::MakeTestPe({true, Testing::TestVersionResource{{1, 0, 0, 4464}, "1.0.0.70000"}}));
    // SignPeFile writes the signed copy here and leaves built.exe unsigned.
    const fs::path launcher = dir / "LauncherApp.exe";
    Testing::SignPeFile(dir / "built.exe", launcher, Certs().signer);
    const ToolRun publishing = PublishLauncher(launcher);
    ASSERT_EQ(publishing.exitCode, 0) << publishing.output;
    // The name and version come from the FileVersion string, not from the numeric version
    // 1.0.0.4464. 4464 is 70000 minus 65536, the part of 70000 that a 16-bit field keeps.
    EXPECT_THAT(publishing.output, HasSubstr("published launcher 1.0.0.70000 as LauncherApp-1.0.0.70000.exe"));
    EXPECT_THAT(publishing.output, HasSubstr(std::string("signed by ") + Testing::kTestSignerText + "\n"));

    const std::string published = ReadFile(releases / "LauncherApp-1.0.0.70000.exe");
    EXPECT_EQ(published, ReadFile(launcher));
    // The exact text of the release file: a header line, then version, file, size and sha256, each
    // on its own line.
    EXPECT_EQ(ReadFile(releases / "launcher.txt"),
              "tav-launcher-release 1\nversion=1.0.0.70000\nfile=LauncherApp-1.0.0.70000.exe\nsize=" +
                  std::to_string(published.size()) + "\nsha256=" + HashFile(launcher) + "\n");
    // Publishing it again is harmless.
    EXPECT_EQ(PublishLauncher(launcher).exitCode, 0);
}

TEST_F(ReleaseToolsTest, WindowsLaunchersThatLaunchersWouldRefuseAreNotPublished) {
    // Overwrites unsigned.exe and signed.exe on every call, and returns the signed bytes so each
    // case keeps its own copy.
    const auto signedPe = [&](const std::string& unsignedBytes) {
        WriteFile(dir / "unsigned.exe", unsignedBytes);
        Testing::SignPeFile(dir / "unsigned.exe", dir / "signed.exe", Certs().signer);
        return ReadFile(dir / "signed.exe");
    };
    const std::string good = signedPe(Testing::MakeTestPe());
    std::string changed = good;
    // Flips one bit of the code after signing, so the signature no longer matches the content.
    changed[Testing::kTestPeCodeOffset] ^= 1;
    std::string malformed = Testing::MakeTestPe();
    malformed[Testing::kTestPeVersionOffset + 1] = '\x7F';  // the version block claims more than the resource holds
    const struct {
        const char* what;
        std::string bytes;
        const char* sentence;
    } cases[] = {
        {"unsigned", Testing::MakeTestPe(), "is not signed"},
        {"a byte changed after signing", changed, "does not match its content"},
        {"cut short", good.substr(0, good.size() - 100), "is cut short"},
        {"no version resource", signedPe(Testing::MakeTestPe({true, std::nullopt})), "has no readable version resource"},
        {"a malformed version resource", signedPe(malformed), "has no readable version resource"},
        {"build number 0", signedPe(Testing::MakeTestPe({true, Testing::TestVersionResource{{1, 0, 0, 0}, "1.0.0.0"}})),
         "which has no build number"},
    };
    // Every case reuses the same launcher path. Each refusal must be a single output line and must
    // not even create the releases directory.
    for (const auto& c : cases) {
        WriteFile(dir / "LauncherApp.exe", c.bytes);
        const ToolRun run = PublishLauncher(dir / "LauncherApp.exe");
        EXPECT_EQ(run.exitCode, 1) << c.what;
        EXPECT_THAT(run.output, HasSubstr(c.sentence)) << c.what;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << c.what << ": " << run.output;
        EXPECT_FALSE(fs::exists(releases)) << c.what;
    }
}

}  // namespace
}  // namespace Tav::Launcher

// ReadPeVersion against the system's own reader (ReadFileVersion, through GetFileVersionInfoW):
// on executables the build linked with a version resource, and on the test executables.
#include <gtest/gtest.h>

#include <string>

#include "Testing/temp_dir.h"
#include "Testing/test_pe_file.h"
#include "selfupdate/file_version.h"
#include "selfupdate/pe_version.h"
#include "selfupdate/testing/probe_path_win.h"

namespace Tav::Launcher {
namespace {

using Testing::BesideTestProgram;
using Testing::TestPeOptions;
using Testing::TestVersionResource;

// Each program beside the test executable is read both from its bytes and by the system. Equal
// optionals mean that both agree on the version or that both give nothing.
TEST(ReadPeVersionOnWindows, ReadsWhatTheSystemReads) {
    // Fixed 1.0.0.4464 with the FileVersion strings "1, 0, 0, 70000" and "1.0.0.5"; no resource.
    for (const wchar_t* program : {L"tav-restart-probe.exe", L"tav-version-probe.exe", L"selfupdate_tests.exe"}) {
        const std::filesystem::path path = BesideTestProgram(program);
        EXPECT_EQ(ReadPeVersion(Testing::ReadFile(path)), ReadFileVersion(path)) << path.string();
    }
    // tav-restart-probe.exe carries the build above 65535, so both readers must reach 70000 from
    // the string rather than 4464 from the fixed parts.
    EXPECT_EQ(ReadPeVersion(Testing::ReadFile(BesideTestProgram(L"tav-restart-probe.exe"))),
              (BuildVersion{1, 0, 0, 70000}));

    const Testing::TempDir dir;
    // These are the in-memory cases of the portable test plus one with no resource at all. Each is
    // written to disk because ReadFileVersion reads a path.
    const TestPeOptions cases[] = {
        {},
        {false, TestVersionResource{}},
        {true, TestVersionResource{{1, 0, 0, 4464}, "1, 0, 0, 70000"}},
        {true, TestVersionResource{{1, 0, 0, 4464}, "1.0.0.5"}},
        {true, TestVersionResource{{2, 3, 4, 5}, std::nullopt}},
        {true, TestVersionResource{{1, 0, 0, 4464}, "1.0.0.70000", 0x0407, 0x04E4}},
        {true, std::nullopt},
    };
    // Numbers the files case0.exe, case1.exe and so on, one per option set.
    int index = 0;
    for (const TestPeOptions& options : cases) {
        const std::filesystem::path path = dir / ("case" + std::to_string(index++) + ".exe");
        const std::string bytes = Testing::MakeTestPe(options);
        Testing::WriteFile(path, bytes);
        EXPECT_EQ(ReadPeVersion(bytes), ReadFileVersion(path)) << path.string();
    }
}

}  // namespace
}  // namespace Tav::Launcher

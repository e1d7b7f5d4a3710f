#include <gtest/gtest.h>

#include <windows.h>

#include "Testing/temp_dir.h"
#include "selfupdate/file_version.h"
#include "selfupdate/testing/probe_path_win.h"

namespace Tav::Launcher {
namespace {

using Tav::Testing::BesideTestProgram;

std::filesystem::path OwnPath() { return BesideTestProgram(L"selfupdate_tests.exe"); }

// The resource's fixed version holds 16 bits per part; its FileVersion string holds the whole
// number, and wins when it agrees with the fixed parts in their low 16 bits.
TEST(ReadFileVersion, TakesTheVersionResourceAndKeepsABuildNumberAbove65535) {
    // Fixed 1.0.0.4464, FileVersion "1, 0, 0, 70000": 70000 cut to 16 bits is 4464.
    EXPECT_EQ(ReadFileVersion(BesideTestProgram(L"tav-restart-probe.exe")), (BuildVersion{1, 0, 0, 70000}));
    // Fixed 1.0.0.4464, FileVersion "1.0.0.5": the string disagrees, the fixed version counts.
    EXPECT_EQ(ReadFileVersion(BesideTestProgram(L"tav-version-probe.exe")), (BuildVersion{1, 0, 0, 4464}));
}

TEST(ReadFileVersion, GivesNothingWithoutAVersionResource) {
    const Tav::Testing::TempDir dir;
    Tav::Testing::WriteFile(dir / "text.exe", "not an executable");
    EXPECT_EQ(ReadFileVersion(OwnPath()), std::nullopt);  // built without a version resource
    EXPECT_EQ(ReadFileVersion(dir / "text.exe"), std::nullopt);
    EXPECT_EQ(ReadFileVersion(dir / "missing.exe"), std::nullopt);
    EXPECT_EQ(ReadFileVersion(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace Tav::Launcher

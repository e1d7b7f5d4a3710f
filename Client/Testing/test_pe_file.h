// Small Windows executables for the tests of the Linux readers of PE files: a PE32+ (or PE32)
// image with a ".text" section and, when asked, a ".rsrc" section holding a version resource
// laid out as Windows' resource compiler lays it out. The files are not meant to run; they are
// well-formed enough for osslsigncode to sign and verify.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Tav::Testing {

struct TestVersionResource {
    // FILEVERSION: the fixed file version's four 16-bit parts.
    std::array<uint16_t, 4> fixed{1, 0, 0, 2};
    // The FileVersion string of the one translation; none leaves the StringFileInfo block out.
    std::optional<std::string> fileVersion = "1.0.0.2";
    uint16_t language = 0x0409;  // U.S. English
    uint16_t codePage = 1200;    // UTF-16
};

struct TestPeOptions {
    bool pe32plus = true;  // PE32+ (64-bit); false: PE32
    // None: no resource section at all.
    std::optional<TestVersionResource> version = TestVersionResource{};
};

// The bytes of the executable. Its file size is a multiple of 512 bytes.
std::string MakeTestPe(const TestPeOptions& options = {});

// Where MakeTestPe puts things, for tests that damage them.
inline constexpr size_t kTestPeCodeOffset = 0x200;      // the ".text" section's raw data
inline constexpr size_t kTestPeResourceOffset = 0x400;  // the ".rsrc" section's raw data
inline constexpr size_t kTestPeVersionOffset = kTestPeResourceOffset + 0x58;  // VS_VERSIONINFO

}  // namespace Tav::Testing

// Where a test's source file lies, so that tests find their fixtures beside it whatever the
// working folder: __FILE__ is relative to the build folder when the build names sources that way
// (Ninja does, for a build folder inside the source tree), and CTest runs each test in its
// subsystem's source folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace Tav::Testing {

// The folder of the source file `file` (pass __FILE__), absolute.
std::filesystem::path SourceFolder(std::string_view file);

}  // namespace Tav::Testing

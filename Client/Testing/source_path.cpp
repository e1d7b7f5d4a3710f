#include "Testing/source_path.h"

namespace Tav::Testing {

std::filesystem::path SourceFolder(std::string_view file) {
    std::filesystem::path path(file);
    if (path.is_relative()) {
        // The compiler ran in the build folder.
        path = std::filesystem::path(TAV_BUILD_DIR) / path;
    }
    return path.lexically_normal().parent_path();
}

}  // namespace Tav::Testing

/*
 * Creates a uniquely named folder under the system temporary folder; mkdtemp replaces the XXXXXX
 * in place, so the pattern becomes the path.
 */
#include "Testing/temp_dir.h"

#include <stdexcept>

#include <stdlib.h>

namespace Tav::Testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tav-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

}  // namespace Tav::Testing

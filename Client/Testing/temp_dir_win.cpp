#include "Testing/temp_dir.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Tav::Testing {

TempDir::TempDir() {
    // Windows has no mkdtemp: a random name, taken only when create_directory made it new, so
    // two test programs running at once never share a folder.
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / ("tav-test-" + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
        if (error) {
            break;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

}  // namespace Tav::Testing

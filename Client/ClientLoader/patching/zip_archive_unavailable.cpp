// The zip archives of zipped copies, for a build without a zip library (the Windows build until
// its zip layer exists): a zipped copy can be neither read nor made, and says so. Published
// builds with packed copies or none are unaffected.
#include <stdexcept>

#include "patching/zip_archive.h"

namespace Tav::Launcher {

std::optional<std::vector<uint8_t>> ExtractOnlyMember(std::span<const uint8_t>, uint64_t) {
    throw std::runtime_error("cannot unzip: this launcher cannot read zipped copies yet");
}

void ZipFile(const std::filesystem::path&, const std::filesystem::path&) {
    throw std::runtime_error("cannot zip: this launcher cannot make zipped copies yet");
}

}  // namespace Tav::Launcher

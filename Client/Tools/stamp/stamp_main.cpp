// tav-stamp FILE VERSION
//
// Rewrites the ".tav_version" section of the launcher executable FILE with VERSION (four decimal
// parts, at most 31 characters), the same bytes `objcopy --update-section` would write. Stamp
// first, then sign: the signature covers the stamp. Exit codes: 0 stamped, 1 failed, 2 wrong
// arguments.
#include <cstdio>
#include <exception>
#include <string>

#include "core/build_version.h"
#include "core/text.h"
#include "selfupdate/file_version.h"
#include "selfupdate/version_section.h"

int main(int argc, char** argv) {
    using namespace Tav::Launcher;
    if (argc != 3) {
        std::fputs("usage: tav-stamp FILE VERSION\n  Stamps the launcher executable FILE with VERSION (like 1.0.0.2).\n",
                   stderr);
        return 2;
    }
    const std::optional<BuildVersion> version = ParseBuildVersion(argv[2]);
    if (!version) {
        std::fprintf(stderr, "tav-stamp: \"%s\" is not a build version like 1.2.3.4\n", argv[2]);
        return 1;
    }
    try {
        const std::filesystem::path file(argv[1]);
        StampFileVersion(file, *version);
        std::printf("stamped %s with %s\n", PathForMessage(file).c_str(), ToString(*version).c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tav-stamp: %s\n", error.what());
        return 1;
    }
}

// The Windows build has no self-update subsystem yet (signature and version checks come with the
// launcher's later port), so launcher releases are published with the Linux tool for now.
#include <cstdio>

#include "publish_launcher.h"

int PublishLauncher(const std::string&, const std::string&) {
    std::fprintf(stderr, "tav-publish: --launcher is not available in this build; publish launcher releases "
                         "with the Linux tav-publish\n");
    return 2;
}

// Launcher releases, Windows ones included, are published with the Linux tool: it judges a
// Windows launcher's Authenticode signature from the file's own bytes with OpenSSL, which the
// Windows build does not carry.
#include <cstdio>

#include "publish_launcher.h"

int PublishLauncher(const std::string&, const std::string&) {
    std::fprintf(stderr, "tav-publish: --launcher is not available in this build; publish launcher releases "
                         "with the Linux tav-publish\n");
    return 2;
}

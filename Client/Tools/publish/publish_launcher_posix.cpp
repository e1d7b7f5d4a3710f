/*
 * Publishes a signed launcher by running PublishLauncherRelease on the two command-line paths,
 * after ToolPath turns them into paths. It prints the version, file name, size and signer on
 * standard output. When the result names no signer, the line says this machine does not trust the
 * signer. It returns 1 with the exception's message on standard error when publishing throws.
 */
#include <cstdio>
#include <exception>

#include "core/build_version.h"
#include "publish_launcher.h"
#include "publisher/launcher_release_publisher.h"
#include "tool_main.h"

int PublishLauncher(const std::string& executable, const std::string& location) {
    using namespace Tav::Launcher;
    try {
        const PublishedLauncher published = PublishLauncherRelease(ToolPath(executable), ToolPath(location));
        std::printf("published launcher %s as %s, %llu bytes, signed by %s\n",
                    ToString(published.release.version).c_str(), published.release.file.c_str(),
                    static_cast<unsigned long long>(published.release.size),
                    published.signer ? published.signer->c_str() : "a signer this machine does not trust");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tav-publish: %s\n", error.what());
        return 1;
    }
}

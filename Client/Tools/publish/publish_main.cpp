// tav-publish BUILD_FOLDER PUBLISH_LOCATION VERSION [--zipped | --packed] [--replace]
// tav-publish --launcher EXE LOCATION
//
// Publishes a build: VERSION/manifest.txt and VERSION/files/... at the publish location, and with
// --zipped or --packed the compressed copies and their index; block indexes of the large files
// always. Only parses its arguments; the work
// is PublishBuild's. With --launcher it publishes a signed launcher, Linux or Windows, into a
// releases location instead (PublishLauncherRelease). Exit codes: 0 published, 1 failed, 2 wrong arguments.
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_version.h"
#include "core/text.h"
#include "publish_launcher.h"
#include "publisher/publisher.h"
#include "tool_main.h"

namespace {

using namespace Tav::Launcher;

constexpr const char* kUsage =
    "usage: tav-publish BUILD_FOLDER PUBLISH_LOCATION VERSION [--zipped | --packed] [--replace]\n"
    "       tav-publish --launcher EXE LOCATION\n"
    "  Writes VERSION/manifest.txt and VERSION/files/ at PUBLISH_LOCATION, and block indexes\n"
    "  of the files of 4 MiB and more (VERSION/blocks.txt, VERSION/blocks/, and the coarse level\n"
    "  VERSION/coarse-blocks.txt and VERSION/coarse-blocks/).\n"
    "  --zipped, --packed  also publish zip or XPRESS Huffman copies where they are smaller\n"
    "  --replace           replace an existing version folder\n"
    "  --launcher          copy the signed launcher EXE into the releases folder LOCATION as\n"
    "                      LauncherApp-<version> (a Windows EXE: LauncherApp-<version>.exe) and\n"
    "                      write launcher.txt\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "tav-publish: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

// Progress on a terminal only: one line rewritten in place, at most ten times a second.
class TerminalProgress {
public:
    void operator()(const PublishProgress& progress) {
        const auto now = std::chrono::steady_clock::now();
        if (progress.files_done != progress.files_total && now - last_ < std::chrono::milliseconds(100)) {
            return;
        }
        last_ = now;
        std::fprintf(stderr, "\r%zu/%zu files, %llu/%llu MiB", progress.files_done, progress.files_total,
                     static_cast<unsigned long long>(progress.bytes_done >> 20),
                     static_cast<unsigned long long>(progress.bytes_total >> 20));
        if (progress.files_done == progress.files_total) {
            std::fputc('\n', stderr);
        }
        std::fflush(stderr);
    }

private:
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int ToolMain(const std::vector<std::string>& arguments) {
    if (!arguments.empty() && arguments[0] == "--launcher") {
        if (arguments.size() != 3) return Usage("--launcher expects EXE and LOCATION");
        return PublishLauncher(arguments[1], arguments[2]);
    }
    std::vector<std::string_view> positional;
    std::optional<CopyKind> copies;
    bool replace = false;
    for (const std::string& argument : arguments) {
        const std::string_view arg = argument;
        if (arg == "--zipped" || arg == "--packed") {
            const CopyKind kind = arg == "--zipped" ? CopyKind::zipped : CopyKind::packed;
            if (copies && *copies != kind) {
                return Usage("--zipped and --packed exclude each other");
            }
            copies = kind;
        } else if (arg == "--replace") {
            replace = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg.starts_with("--")) {
            return Usage("unknown option " + std::string(arg));
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3) {
        return Usage("expected BUILD_FOLDER, PUBLISH_LOCATION and VERSION");
    }
    const std::optional<BuildVersion> version = ParseBuildVersion(positional[2]);
    if (!version) {
        std::fprintf(stderr, "tav-publish: cannot publish: \"%s\" is not a build version like 1.2.3.4\n",
                     std::string(positional[2]).c_str());
        return 1;
    }

    try {
        PublishOptions options;
        // Arguments arrive as UTF-8 (on Linux possibly other bytes); they name folders, not
        // published files.
        options.build_folder = ToolPath(positional[0]);
        options.publish_location = ToolPath(positional[1]);
        options.version = *version;
        options.copies = copies;
        options.replace = replace;
        if (StandardErrorIsTerminal()) {
            options.progress = TerminalProgress();
        }
        const PublishResult result = PublishBuild(options);
        std::printf("published %s: %zu files, %llu bytes", PathForMessage(result.version_folder).c_str(), result.files,
                    static_cast<unsigned long long>(result.bytes));
        if (copies) {
            std::printf(", %zu %s copies", result.copies, *copies == CopyKind::zipped ? "zipped" : "packed");
        }
        if (result.block_indexes != 0) {
            std::printf(", %zu block indexes", result.block_indexes);
        }
        std::printf("\n");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tav-publish: %s\n", error.what());
        return 1;
    }
}

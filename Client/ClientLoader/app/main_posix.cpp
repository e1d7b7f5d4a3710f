// The launcher's entry point on Linux: works out the start-up options from "site.txt" beside the
// executable and the arguments, and ends with the usage text when they are incomplete.
//
// Without a display the error box is the text on standard error. Nothing is created before the
// options are known to be valid: no data folder, no log.
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "core/launcher_options.h"
#include "core/test_environment.h"
#include "core/text.h"

namespace {

using namespace Tav::Launcher;

// The folder of the running executable, from /proc/self/exe (the path grows until it fits);
// empty when it cannot be read, which then simply finds no site.txt.
std::filesystem::path ExecutableFolder() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

void ShowErrorBox(std::string_view message) {
    std::cerr << message << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The given arguments: argv is already split and UTF-8; the program name is dropped.
        const std::vector<std::string> given(argv + (argc > 0 ? 1 : 0), argv + argc);
        const SiteArguments completed =
            AddSiteDefaults(given, ReadSiteFile(ExecutableFolder()), TestEnvironmentName);
        const std::optional<LauncherOptions> options = ParseLauncherOptions(completed.arguments);
        if (!options) {
            ShowErrorBox(kUsageText);
            return 1;
        }
        const std::string site = completed.site.value_or(std::string());
        std::cerr << "LauncherApp: site \"" << site << "\", publish location "
                  << DisplayUrl(options->publishLocation)
                  << "; the launcher is not assembled yet, so it stops here.\n";
        return 1;
    } catch (const std::exception& error) {
        ShowErrorBox(error.what());
        return 1;
    }
}

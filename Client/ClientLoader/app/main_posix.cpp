// The launcher's entry point on Linux: prepares the process, works out the start-up options from
// "site.txt" beside the executable and the arguments, ends with the usage text when they are
// incomplete, and otherwise runs the launcher.
//
// The usage and fatal errors show in a GTK error box when a display can be opened and play mode
// is off; otherwise they are the text on standard error. Nothing is created before the options
// are known to be valid: no data folder, no log.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "app/launcher_run.h"
#include "core/launcher_options.h"
#include "core/test_environment.h"
#include "core/text.h"
#include "window/web_view_window_posix.h"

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

// Whether the environment names a display at all. Only then is GTK started for a box: its start
// creates folders in the home (a cache), which a run with invalid options must not.
bool DisplayNamed() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

// An unattended run (play mode) never waits for a click on a box.
void ShowError(std::string_view message, bool play) {
    if (!play && DisplayNamed() && gtk_init_check(nullptr, nullptr)) {
        ShowErrorBox(nullptr, message);
    } else {
        std::cerr << message << '\n' << std::flush;
    }
}

// A process started with standard input, output or error closed would hand those numbers to the
// first files and sockets it opens, and a log line meant for standard error would land in one of
// them. Each closed one is opened on /dev/null, lowest first, so each open takes its number.
void OpenClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::close(opened);  // fd was taken meanwhile: nothing more to do for it
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    OpenClosedStandardDescriptors();
    // A standard error whose reader has gone must not kill the launcher at its next log line;
    // the write fails and the line stays in the log file. The game gets default handling back
    // when it is started.
    std::signal(SIGPIPE, SIG_IGN);
    bool play = false;
    try {
        // The given arguments: argv is already split and UTF-8; the program name is dropped.
        const std::vector<std::string> given(argv + (argc > 0 ? 1 : 0), argv + argc);
        const SiteArguments completed =
            AddSiteDefaults(given, ReadSiteFile(ExecutableFolder()), TestEnvironmentName);
        const std::optional<LauncherOptions> options = ParseLauncherOptions(completed.arguments);
        if (!options) {
            // Options that do not parse still name the mode the caller meant.
            ShowError(kUsageText, std::ranges::find(given, "--play") != given.end());
            return 1;
        }
        play = options->play;
        return Run(*options, completed.site.value_or(std::string()), given);
    } catch (const std::exception& error) {
        ShowError(error.what(), play);
        return 1;
    }
}

#include "core/home_folder.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace Tav::Launcher {

std::filesystem::path HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return home;
    }
    // A service manager or `env -i` may start the launcher without HOME; the password database
    // still knows where the user's files are.
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && entry.pw_dir != nullptr && entry.pw_dir[0] != '\0') {
        return entry.pw_dir;
    }
    return {};
}

}  // namespace Tav::Launcher

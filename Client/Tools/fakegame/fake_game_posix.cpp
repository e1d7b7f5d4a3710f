// tav-fakegame on Linux: argv as given, the working folder and the inherited descriptors.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_game.h"

int main(int argc, char** argv) {
    Tav::FakeGame::Start start;
    start.pid = getpid();
    std::string cwd(4096, '\0');
    if (getcwd(cwd.data(), cwd.size()) != nullptr) {
        cwd.resize(std::string_view(cwd.c_str()).size());
        start.cwd = cwd;
    }
    start.arguments.assign(argv, argv + argc);
    // Descriptors the game inherited (it opens none of its own before this point).
    if (DIR* fds = opendir("/proc/self/fd"); fds != nullptr) {
        while (const dirent* entry = readdir(fds)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(fds)) {
                start.descriptors.emplace_back(entry->d_name);
            }
        }
        closedir(fds);
    }
    return Tav::FakeGame::Run(start);
}

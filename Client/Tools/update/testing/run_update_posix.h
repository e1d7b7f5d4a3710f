// tav-update run as a real child process by the tool's tests, its standard output and error in a
// log file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Testing/temp_dir.h"

namespace Tav::Testing {

// Runs tav-update with `arguments` and exactly `environment` ("NAME=value" entries), its output
// going to `log`; returns its exit code (-1 when it could not start or a signal ended it) and its
// output in `output`.
inline int RunUpdateTool(const std::vector<std::string>& arguments, std::vector<std::string> environment,
                         const std::filesystem::path& log, std::string& output) {
    std::vector<std::string> texts{TAV_UPDATE_TOOL};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string logName = log.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    output = ReadFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace Tav::Testing

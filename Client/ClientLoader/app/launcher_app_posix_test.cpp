// Runs the built LauncherApp as a real child process: a copy of it in a fresh folder, so that a
// site.txt can lie beside it, with its own data home so that anything it creates shows up.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Testing/temp_dir.h"
#include "core/launcher_options.h"

extern char** environ;

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class LauncherAppTest : public testing::Test {
protected:
    LauncherAppTest() {
        std::filesystem::create_directories(dir_ / "bin");
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::copy_file(TAV_LAUNCHER_APP, app_);
    }

    // Runs the copy with `arguments` and waits for it to end.
    Outcome Run(const std::vector<std::string>& arguments) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "HOME=", 5) != 0 &&
                std::strncmp(*entry, "XDG_DATA_HOME=", 14) != 0) {
                env.emplace_back(*entry);
            }
        }
        env.push_back("HOME=" + (dir_ / "home").string());
        env.push_back("XDG_DATA_HOME=" + dataHome().string());
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        std::vector<std::string> args = {app_.string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        const auto outFile = dir_ / "stdout.txt";
        const auto errFile = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, app_.c_str(), &actions, nullptr, argv.data(),
                                        envp.data());
        posix_spawn_file_actions_destroy(&actions);
        Outcome outcome;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << app_ << ": " << std::strerror(spawned);
            return outcome;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            ADD_FAILURE() << "LauncherApp did not exit normally";
            return outcome;
        }
        outcome.exitCode = WEXITSTATUS(status);
        outcome.out = ReadFile(outFile);
        outcome.err = ReadFile(errFile);
        return outcome;
    }

    std::filesystem::path dataHome() const { return dir_ / "data"; }
    bool HomeIsUntouched() const {
        return !std::filesystem::exists(dataHome()) &&
               std::filesystem::is_empty(dir_ / "home");
    }

    TempDir dir_;
    std::filesystem::path app_ = dir_ / "bin" / "LauncherApp";
};

const std::string kUsageOnStderr = std::string(kUsageText) + "\n";

TEST_F(LauncherAppTest, InvalidOptionsShowTheUsageAndCreateNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"no arguments", {}},
        {"bare --install", {"--install"}},
        {"unknown option", {"--install", "g", "--colour", "blue"}},
        {"bad router", {"--install", "g", "--router", "r:0"}},
        {"both router options", {"--install", "g", "--router", "r", "--router-file", "f"}},
        {"--play cannot silence the usage", {"--play"}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.exitCode, 1) << c.name;
        EXPECT_EQ(outcome.err, kUsageOnStderr) << c.name;
        EXPECT_EQ(outcome.out, "") << c.name;
        EXPECT_TRUE(HomeIsUntouched()) << c.name;
    }
}

TEST_F(LauncherAppTest, SiteFileBesideTheExecutableChoosesTheSite) {
    struct Case {
        const char* name;
        const char* siteFile;  // nullptr: none
        std::vector<std::string> arguments;
        const char* expected;
    };
    const Case cases[] = {
        {"no site.txt: live service", nullptr, {"--install", "g"},
         "site \"\", publish location https://download.halvoria.com/ue/;"},
        {"site.txt names a test environment", "\xEF\xBB\xBFqa2\r\n", {"--install", "g"},
         "site \"qa2\", publish location http://download.qa2.test.halvoria-games.com/ue/;"},
        {"site.txt wins over --publish", "qa2",
         {"--install", "g", "--publish", "http://download.qa7.test.halvoria-games.com/ue/?k=1"},
         "site \"qa2\", publish location http://download.qa7.test.halvoria-games.com/ue/;"},
        {"ignored site.txt: the publish URL names the site", "qa 2",
         {"--install", "g", "--publish", "http://download.qa7.test.halvoria-games.com/ue/"},
         "site \"qa7\", publish location http://download.qa7.test.halvoria-games.com/ue/;"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir_ / "bin" / "site.txt");
        if (c.siteFile != nullptr) {
            WriteFile(dir_ / "bin" / "site.txt", c.siteFile);
        }
        const Outcome outcome = Run(c.arguments);
        // Valid options, but nothing to run them yet.
        EXPECT_EQ(outcome.exitCode, 1) << c.name;
        EXPECT_NE(outcome.err.find(c.expected), std::string::npos) << c.name << ": " << outcome.err;
        EXPECT_TRUE(HomeIsUntouched()) << c.name;
    }
}

}  // namespace
}  // namespace Tav::Launcher

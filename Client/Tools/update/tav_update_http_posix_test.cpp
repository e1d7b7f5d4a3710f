// tav-update against an HTTP(S) publish location served by nginx, trusting the test authority
// through SSL_CERT_FILE as an operator of a test environment would.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Testing/local_servers.h"
#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"
#include "patching/publisher.h"

extern char** environ;

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Runs tav-update with `arguments` and SSL_CERT_FILE set; returns its exit code, its output in
// `output`.
int RunUpdate(const std::vector<std::string>& arguments, const std::string& certFile, const TempDir& folder,
              std::string& output) {
    std::vector<std::string> texts{TAV_UPDATE_TOOL};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{"SSL_CERT_FILE=" + certFile};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("SSL_CERT_")) environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string log = (folder / "update.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

TEST(TavUpdateHttpTest, UpdatesFromAnHttpsLocation) {
    TempDir root;
    WriteFile(root / "build/Halvoria.exe", Testing::NoiseBytes(300000, 1));
    WriteFile(root / "build/data/a b.dat", Testing::NoiseBytes(5000, 2));
    PublishOptions options;
    options.build_folder = root / "build";
    options.publish_location = root / "publish";
    options.version = BuildVersion{1, 2, 3, 4};
    options.threads = 1;
    (void)PublishBuild(options);
    Testing::NginxServer nginx(root / "publish");
    const std::string certFile = nginx.certificates().authority.string();

    std::string output;
    EXPECT_EQ(RunUpdate({"--install", (root / "game").string(), "--publish", nginx.HttpsUrl() + "/", "--version", "1.2.3.4"},
                        certFile, root, output),
              0)
        << output;
    EXPECT_TRUE(ReadFile(root / "game/Halvoria.exe") == ReadFile(root / "build/Halvoria.exe"));
    EXPECT_TRUE(ReadFile(root / "game/data/a b.dat") == ReadFile(root / "build/data/a b.dat"));
}

}  // namespace
}  // namespace Tav::Launcher

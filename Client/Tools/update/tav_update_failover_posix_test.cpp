// tav-update over real HTTP with a dead download server in download_servers.xml beside a good
// one (nginx): a refused port listed first or second, or first a server that accepts connections
// and never answers. A fresh install and an update of a few hundred files must succeed and leave
// the game folder byte for byte the build. Times are printed, not judged: the speed
// goal lives in bench/patchday.sh.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Testing/local_servers.h"
#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"
#include "publisher/publisher.h"
#include "testing/run_update_posix.h"

extern char** environ;

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Runs tav-update with `arguments` and the extra environment entries ("NAME=value"); returns its
// exit code, its output in `output`.
int RunTool(const std::vector<std::string>& arguments, const std::vector<std::string>& extra, const fs::path& folder,
            std::string& output) {
    std::vector<std::string> environment(extra);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("TAV_UPDATE_")) environment.emplace_back(*entry);
    }
    return Testing::RunUpdateTool(arguments, std::move(environment), folder / "update.out", output);
}

// The relative paths of the regular files under `folder` that differ from `build` or are missing
// there, and those of `build` missing under `folder`; the launcher's own ".launcher" folder aside.
std::vector<std::string> Differences(const fs::path& folder, const fs::path& build) {
    std::vector<std::string> differences;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const fs::path relative = entry.path().lexically_relative(folder);
        if (*relative.begin() == ".launcher" || !entry.is_regular_file()) continue;
        if (!fs::is_regular_file(build / relative) || ReadFile(entry.path()) != ReadFile(build / relative)) {
            differences.push_back(relative.string());
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(build)) {
        const fs::path relative = entry.path().lexically_relative(build);
        if (entry.is_regular_file() && !fs::is_regular_file(folder / relative)) differences.push_back(relative.string());
    }
    return differences;
}

TEST(TavUpdateFailoverTest, ADeadServerInTheListDoesNotStopAnInstallOrAnUpdate) {
    TempDir root;
    // Two builds of 300 files in 10 folders: the second changes 40, adds 10 and removes 10.
    constexpr int kFiles = 300;
    const auto name = [](int i) { return "data" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".dat"; };
    for (int i = 0; i < kFiles; ++i) {
        WriteFile(root / "build1" / name(i), Testing::NoiseBytes(1000 + static_cast<std::size_t>(i) * 37, i + 1));
    }
    fs::copy(root / "build1", root / "build2", fs::copy_options::recursive);
    for (int i = 0; i < 40; ++i) WriteFile(root / "build2" / name(i * 7), Testing::NoiseBytes(2000, 1000 + i));
    for (int i = 0; i < 10; ++i) fs::remove(root / "build2" / name(kFiles - 1 - i * 3));
    for (int i = 0; i < 10; ++i) WriteFile(root / "build2/new" / ("n" + std::to_string(i)), Testing::NoiseBytes(500, 2000 + i));
    PublishOptions options;
    options.publish_location = root / "publish";
    options.threads = 2;
    options.build_folder = root / "build1";
    options.version = BuildVersion{1, 0, 0, 1};
    (void)PublishBuild(options);
    options.build_folder = root / "build2";
    options.version = BuildVersion{1, 0, 0, 2};
    (void)PublishBuild(options);
    Testing::NginxServer nginx(root / "publish");

    // Accepts every connection and never answers until the test ends.
    Testing::FaultServer silent([](Testing::FaultConnection& connection) { connection.Stall(); }, false);
    const std::string refused = "http://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());

    struct Case {
        std::string title;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {"all healthy", {nginx.HttpUrl()}},
        {"a refused server first", {refused, nginx.HttpUrl()}},
        {"a refused server second", {nginx.HttpUrl(), refused}},
        {"first a server that accepts and never answers", {silent.Url(), nginx.HttpUrl()}},
    };
    // The silent server costs one time-out for each process that finds it down; 2 s here instead
    // of the launcher's 30 s.
    const std::vector<std::string> environment{"TAV_UPDATE_HTTP_TIMEOUT_MS=2000"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string list = "<?xml version=\"1.0\"?>\n<downloadServers>\n";
        for (const std::string& server : c.servers) list += "  <downloadServer>" + server + "/</downloadServer>\n";
        WriteFile(root / "publish/download_servers.xml", list + "</downloadServers>\n");
        const fs::path game = root / "game";
        fs::remove_all(game);
        std::string output;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(RunTool({"--install", game.string(), "--publish", nginx.HttpUrl() + "/", "--version", "1.0.0.1",
                           "--no-flush"},
                          environment, root.path(), output),
                  0)
            << output;
        EXPECT_EQ(Differences(game, root / "build1"), std::vector<std::string>{});
        const auto installed = std::chrono::steady_clock::now();
        ASSERT_EQ(RunTool({"--install", game.string(), "--publish", nginx.HttpUrl() + "/", "--version", "1.0.0.2",
                           "--no-flush"},
                          environment, root.path(), output),
                  0)
            << output;
        EXPECT_EQ(Differences(game, root / "build2"), std::vector<std::string>{});
        const auto updated = std::chrono::steady_clock::now();
        const auto ms = [](auto span) {
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
        };
        std::printf("[ info     ] %s: install %lld ms, update %lld ms\n", c.title.c_str(), ms(installed - started),
                    ms(updated - installed));
    }
    // Each process found the silent server down once and passed it over for the rest of its run
    // (a probe after 60 s would make one more: a slow machine may take that long).
    EXPECT_GE(silent.Peers().size(), 2u);
    EXPECT_LE(silent.Peers().size(), 6u);
}

}  // namespace
}  // namespace Tav::Launcher

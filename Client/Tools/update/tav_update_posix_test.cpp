// tav-update as a process: killed with SIGKILL at random moments of an update, then run again to
// the end. The game folder must then be exactly the target build plus the player's files, with no
// folder left beside it. bench/crash_kill.sh runs the same with many more seeds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Testing/temp_dir.h"
#include "core/text.h"
#include "patching/install_build.h"
#include "patching/player_files.h"
#include "patching/publisher.h"

extern char** environ;

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;
using Files = std::map<std::string, std::string>;

std::string Bytes(std::size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Enough files that an update takes a while, so that a random moment falls inside it.
Files MakeBuild(int generation) {
    Files files;
    for (int i = 0; i < 120; ++i) {
        // One file in ten changes between generations; the rest stay.
        const int salt = i % 10 == 0 ? generation : 0;
        files["data/" + std::to_string(i / 50) + "/file" + std::to_string(i) + ".dat"] =
            Bytes(2000 + static_cast<std::size_t>(i) * 37, static_cast<uint32_t>(i * 7 + salt * 100003));
    }
    files["big.pak"] = Bytes(1000000, static_cast<uint32_t>(generation));
    return files;
}

const Files kPlayerFiles{{"settings.ini", "volume=3\n"}, {"screenshots/shot1.png", "picture"}};

Files Tree(const fs::path& folder) {
    Files tree;
    for (const PlayerFile& file : ListRegularFiles(folder)) {
        if (!IsLauncherPath(file.utf8)) tree[file.utf8] = ReadFile(folder / file.relative);
    }
    return tree;
}

// Starts tav-update; returns its pid.
pid_t Start(const fs::path& game, const fs::path& publish, const std::string& version) {
    const std::string gameText = game.string();
    const std::string publishText = publish.string();
    std::vector<char*> argv{const_cast<char*>(TAV_UPDATE_TOOL), const_cast<char*>("--install"),
                            const_cast<char*>(gameText.c_str()), const_cast<char*>("--publish"),
                            const_cast<char*>(publishText.c_str()), const_cast<char*>("--version"),
                            const_cast<char*>(version.c_str()),
                            // syncfs would write out the whole busy disk on every run; a kill loses
                            // nothing the system has cached.
                            const_cast<char*>("--no-flush"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, TAV_UPDATE_TOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0);
    return pid;
}

// The exit code, or -signal.
int Wait(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class TavUpdateKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const int generation : {1, 2}) {
            const fs::path build = root / ("build" + std::to_string(generation));
            for (const auto& [path, content] : MakeBuild(generation)) WriteFile(build / path, content);
            PublishOptions options;
            options.build_folder = build;
            options.publish_location = root / "publish";
            options.version = BuildVersion{1, 0, 0, static_cast<uint32_t>(generation)};
            options.threads = 1;
            (void)PublishBuild(options);
        }
        ASSERT_EQ(Wait(Start(game, root / "publish", "1.0.0.1")), 0);
        for (const auto& [path, content] : kPlayerFiles) WriteFile(game / path, content);
        fs::copy(game, root / "pristine", fs::copy_options::recursive);
    }

    void Reset() {
        for (const std::string_view suffix : {kStagingSuffix, kOldSuffix, kDownloadSuffix}) {
            fs::remove_all(SiblingFolder(game, suffix));
        }
        fs::remove_all(game);
        fs::copy(root / "pristine", game, fs::copy_options::recursive);
    }

    TempDir root;
    fs::path game = root / "Halvoria";
};

TEST_F(TavUpdateKillTest, AnUpdateKilledAtARandomMomentIsCompletedByTheNextRun) {
    Files expected = MakeBuild(2);
    expected.insert(kPlayerFiles.begin(), kPlayerFiles.end());

    // How long an update takes here, so that the kills fall inside one.
    Reset();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Wait(Start(game, root / "publish", "1.0.0.2")), 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Reset();
        std::mt19937 random(seed);
        const std::chrono::microseconds moment(std::uniform_int_distribution<int64_t>(0, span.count())(random));
        const pid_t pid = Start(game, root / "publish", "1.0.0.2");
        // The pause only picks the moment of the kill; nothing is waited for.
        std::this_thread::sleep_for(moment);
        kill(pid, SIGKILL);
        const int first = Wait(pid);
        EXPECT_TRUE(first == -SIGKILL || first == 0) << first;

        ASSERT_EQ(Wait(Start(game, root / "publish", "1.0.0.2")), 0);
        EXPECT_EQ(Tree(game), expected);
        EXPECT_EQ(ReadInstalledVersion(game), (BuildVersion{1, 0, 0, 2}));
        for (const std::string_view suffix : {kStagingSuffix, kOldSuffix, kDownloadSuffix}) {
            EXPECT_FALSE(fs::exists(SiblingFolder(game, suffix))) << suffix;
        }
    }
}

}  // namespace
}  // namespace Tav::Launcher

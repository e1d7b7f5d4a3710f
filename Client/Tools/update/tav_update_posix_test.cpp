// tav-update as a process: killed with SIGKILL at random moments of an update, and ended at once
// before each change it makes to the disk in turn (its test step), then run again to the end. The
// game folder must then be exactly the target build plus the player's files, with no folder left
// beside it. bench/crash_kill.sh runs the random kills with many more seeds. Two tav-update on one
// game folder: the second fails at once and touches nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>

#include "Testing/temp_dir.h"
#include "core/text.h"
#include "patching/install_build.h"
#include "patching/player_files.h"
#include "publisher/publisher.h"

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

// Enough files (120) that an update takes a while, so that a random moment falls inside it; a few
// for the loop over every step. With `delta`, generation 2's big.pak is generation 1's with runs
// overwritten here and there and a tail appended, as a patch changes a packed archive, so that an
// update published with block indexes assembles it from the installed one.
Files MakeBuild(int generation, int count = 120, bool delta = false) {
    Files files;
    for (int i = 0; i < count; ++i) {
        // One file in ten changes between generations; the rest stay.
        const int salt = i % 10 == 0 ? generation : 0;
        files["data/" + std::to_string(i / 50) + "/file" + std::to_string(i) + ".dat"] =
            Bytes(2000 + static_cast<std::size_t>(i) * 37, static_cast<uint32_t>(i * 7 + salt * 100003));
    }
    files["big.pak"] = Bytes(1000000, static_cast<uint32_t>(delta ? 1 : generation));
    if (delta && generation == 2) {
        std::string& pak = files["big.pak"];
        for (std::size_t at = 50000; at + 3000 < pak.size(); at += 150000) pak.replace(at, 3000, Bytes(3000, static_cast<uint32_t>(at)));
        pak += Bytes(100000, 2);
    }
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

// Starts tav-update with `environment` added to this process's; returns its pid. Its standard
// output goes to `output` (a descriptor the child gets as 1) or to /dev/null.
pid_t Start(const fs::path& game, const fs::path& publish, const std::string& version,
            const std::vector<std::string>& environment = {}, int output = -1) {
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
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> variables(environment);
    for (char** variable = environ; *variable != nullptr; ++variable) variables.emplace_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, TAV_UPDATE_TOOL, &actions, nullptr, argv.data(), envp.data());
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

// Everything a process wrote to a pipe until it closed its end.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

// One line from a pipe (blocks until it has come).
std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

class TavUpdateKillTest : public ::testing::Test {
protected:
    void SetUp() override { Prepare(120); }

    // With `withDelta`, big.pak changes in parts and is published with a block index.
    void Prepare(int count, bool withDelta = false) {
        files = count;
        delta = withDelta;
        for (const int generation : {1, 2}) {
            const fs::path build = root / ("build" + std::to_string(generation));
            for (const auto& [path, content] : MakeBuild(generation, count, delta)) WriteFile(build / path, content);
            PublishOptions options;
            options.build_folder = build;
            options.publish_location = root / "publish";
            options.version = BuildVersion{1, 0, 0, static_cast<uint32_t>(generation)};
            options.threads = 1;
            if (delta) options.block_index_min_size = 500000;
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

    void ExpectUpdated() {
        Files expected = MakeBuild(2, files, delta);
        expected.insert(kPlayerFiles.begin(), kPlayerFiles.end());
        EXPECT_EQ(Tree(game), expected);
        EXPECT_EQ(ReadInstalledVersion(game), (BuildVersion{1, 0, 0, 2}));
        for (const std::string_view suffix : {kStagingSuffix, kOldSuffix, kDownloadSuffix}) {
            EXPECT_FALSE(fs::exists(SiblingFolder(game, suffix))) << suffix;
        }
    }

    // Kills the update at random moments of its span, each followed by a run to the end.
    void KillAtRandomMoments() {
        // How long an update takes here, so that the kills fall inside one.
        Reset();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Wait(Start(game, root / "publish", "1.0.0.2")), 0);
        const auto span =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

        int kills = 0;
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            Reset();
            std::mt19937 random(seed);
            const std::chrono::microseconds moment(std::uniform_int_distribution<int64_t>(0, span.count())(random));
            // The moment, so that a failure can be replayed.
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", killed " << moment.count() << " us in");
            const pid_t pid = Start(game, root / "publish", "1.0.0.2");
            // The pause only picks the moment of the kill; nothing is waited for.
            std::this_thread::sleep_for(moment);
            kill(pid, SIGKILL);
            const int first = Wait(pid);
            EXPECT_TRUE(first == -SIGKILL || first == 0) << first;
            if (first == -SIGKILL) ++kills;

            ASSERT_EQ(Wait(Start(game, root / "publish", "1.0.0.2")), 0);
            ExpectUpdated();
        }
        // Kills after the update had finished would prove nothing.
        EXPECT_GE(kills, 1);
    }

    // Ends the update before each of its changes in turn, each followed by a run to the end;
    // returns how many changes there were.
    int EndBeforeEveryStep() {
        int ended = 0;
        for (int step = 1;; ++step) {
            SCOPED_TRACE(::testing::Message() << "TAV_UPDATE_EXIT_AT_STEP=" << step);
            Reset();
            const int first =
                Wait(Start(game, root / "publish", "1.0.0.2", {"TAV_UPDATE_EXIT_AT_STEP=" + std::to_string(step)}));
            if (first == 0) break;  // the update has fewer steps
            EXPECT_EQ(first, 3);
            ++ended;
            EXPECT_EQ(Wait(Start(game, root / "publish", "1.0.0.2")), 0);
            ExpectUpdated();
            if (HasFailure()) break;
        }
        return ended;
    }

    TempDir root;
    fs::path game = root / "Halvoria";
    int files = 0;
    bool delta = false;
};

// A smaller build, so that the loop over every step stays quick.
class TavUpdateStepTest : public TavUpdateKillTest {
protected:
    void SetUp() override { Prepare(3); }
};

TEST_F(TavUpdateKillTest, AnUpdateKilledAtARandomMomentIsCompletedByTheNextRun) { KillAtRandomMoments(); }

// The same when big.pak is assembled from the installed one: killed while pieces are copied,
// fetched and recorded, the next run resumes them.
class TavUpdateDeltaKillTest : public TavUpdateKillTest {
protected:
    void SetUp() override { Prepare(120, true); }
};

TEST_F(TavUpdateDeltaKillTest, ADeltaUpdateKilledAtARandomMomentIsCompletedByTheNextRun) { KillAtRandomMoments(); }

// The process ends at once before each change in turn, every one of them: nothing is left to
// chance, and a failing step can be replayed by its number.
TEST_F(TavUpdateStepTest, AnUpdateEndedBeforeAnyOfItsChangesIsCompletedByTheNextRun) {
    // Recovery, staging, linking, downloads, the two renames and the removals.
    EXPECT_GE(EndBeforeEveryStep(), 15);
}

class TavUpdateDeltaStepTest : public TavUpdateKillTest {
protected:
    void SetUp() override { Prepare(3, true); }
};

TEST_F(TavUpdateDeltaStepTest, ADeltaUpdateEndedBeforeAnyOfItsChangesIsCompletedByTheNextRun) {
    // The same changes, and those of the pieces: started, copied, recorded, the record removed.
    EXPECT_GE(EndBeforeEveryStep(), 20);
}

// Two tav-update on one game folder: while the first is paused inside its update (holding the
// folder's lock), the second fails at once with one sentence naming the folder and changes
// nothing; once the first has gone, an update runs through.
TEST_F(TavUpdateStepTest, ASecondUpdateOfTheSameFolderFailsAtOnceAndTouchesNothing) {
    Reset();
    int pipe1[2];
    ASSERT_EQ(pipe(pipe1), 0);
    const pid_t first = Start(game, root / "publish", "1.0.0.2", {"TAV_UPDATE_PAUSE_AT_STEP=2"}, pipe1[1]);
    close(pipe1[1]);
    // The paused process waits to be killed: whatever happens below, it is.
    struct Killer {
        pid_t pid;
        ~Killer() {
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } killer{first};
    EXPECT_EQ(ReadLine(pipe1[0]), "paused at step 2");
    close(pipe1[0]);
    const fs::path staging = SiblingFolder(game, kStagingSuffix);
    ASSERT_TRUE(fs::exists(staging));
    const auto stagingBefore = Tree(staging);

    int pipe2[2];
    ASSERT_EQ(pipe(pipe2), 0);
    const pid_t second = Start(game, root / "publish", "1.0.0.2", {}, pipe2[1]);
    close(pipe2[1]);
    const std::string output = ReadAll(pipe2[0]);
    close(pipe2[0]);
    EXPECT_EQ(Wait(second), 1);
    EXPECT_EQ(output, "failed: Another launcher is updating " + PathForMessage(fs::weakly_canonical(game)) +
                          "; close it and try again.\n");
    EXPECT_EQ(Tree(staging), stagingBefore);
    EXPECT_EQ(ReadInstalledVersion(game), (BuildVersion{1, 0, 0, 1}));

    kill(first, SIGKILL);
    EXPECT_EQ(Wait(first), -SIGKILL);
    killer.pid = 0;
    ASSERT_EQ(Wait(Start(game, root / "publish", "1.0.0.2")), 0);
    ExpectUpdated();
}

// On a real file system too small for the build (a 1 MiB tmpfs mounted in a private mount
// namespace) the installation fails before it writes anything, and names the mount point.
TEST(TavUpdateSpaceTest, AnInstallationThatDoesNotFitOnItsFileSystemWritesNothing) {
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace here (unshare -m needs root or user namespaces)";
    }
    TempDir root;
    WriteFile(root / "build" / "big.pak", Bytes(3000000, 5));
    PublishOptions options;
    options.build_folder = root / "build";
    options.publish_location = root / "publish";
    options.version = BuildVersion{1, 0, 0, 1};
    options.threads = 1;
    (void)PublishBuild(options);
    const fs::path small = root / "small";
    fs::create_directory(small);

    // The shell mounts the small file system, runs the update there and then lists what it left.
    const std::string script =
        "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 99; \"$2\" --install \"$1/Halvoria\" --publish \"$3\" "
        "--version 1.0.0.1; code=$?; echo \"left: $(ls -A \"$1\")\"; exit $code";
    const std::string smallText = small.string();
    const std::string publishText = (root / "publish").string();
    std::vector<char*> argv{const_cast<char*>("unshare"), const_cast<char*>("-m"), const_cast<char*>("sh"),
                            const_cast<char*>("-c"), const_cast<char*>(script.c_str()), const_cast<char*>("sh"),
                            const_cast<char*>(smallText.c_str()), const_cast<char*>(TAV_UPDATE_TOOL),
                            const_cast<char*>(publishText.c_str()), nullptr};
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    const std::string output = ReadAll(pipe[0]);
    ::close(pipe[0]);
    const int code = Wait(pid);
    ASSERT_NE(code, 99) << output;
    EXPECT_NE(code, 0) << output;
    EXPECT_NE(output.find("The installation needs 3 MB on " + smallText +
                          ", but only 1 MB are free. Free some space and press Retry."),
              std::string::npos)
        << output;
    // Only the game folder's lock file, which is made before anything is weighed and stays.
    EXPECT_NE(output.find("left: Halvoria.launcher-lock\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace Tav::Launcher

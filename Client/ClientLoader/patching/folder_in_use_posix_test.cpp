// RenameUnlessInUse against real processes: a child whose working folder, or an open file, lies
// inside the folder makes the rename refuse with access denied (so the patcher's retries and its
// "if the game is running, close it" apply); this process's own descriptors never count.
#include "patching/folder_in_use.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Testing/temp_dir.h"
#include "patching/install_build.h"

extern char** environ;

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::TempDir;
using Testing::WriteFile;

// A `sleep` child with its working folder or its standard input inside the game folder. It
// signals that it is set up by writing its pid into `ready` (the shell does that after the
// redirection and the cd are done).
class Child {
public:
    Child(const fs::path& cwd, const fs::path& input, const fs::path& ready) {
        const std::string script = "echo $$ > '" + ready.string() + "'; exec sleep 600";
        std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                                const_cast<char*>(script.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The script writes the file only once the child runs inside the folder.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Child() { Stop(); }
    [[nodiscard]] pid_t pid() const { return pid_; }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

TEST(RenameUnlessInUseTest, RefusesWhileAProcessWorksOrReadsInsideTheFolderAndRenamesOnceItEnds) {
    struct Case {
        const char* name;
        bool cwdInside;
        bool inputInside;
    };
    for (const Case c : {Case{"working folder inside", true, false}, Case{"open file inside", false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path game = root / "Halvoria";
        WriteFile(game / "data" / "a.dat", "a");
        Child child(c.cwdInside ? game / "data" : fs::path(), c.inputInside ? game / "data" / "a.dat" : fs::path(),
                    root / "ready");
        ASSERT_TRUE(fs::exists(root / "ready"));
        EXPECT_TRUE(IsFolderInUse(game));
        // The same scan names it for the player: the program (once the shell has become it) and
        // its process id.
        std::vector<FolderUser> users;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            users = FolderUsers(game);
        } while ((users.size() != 1 || users[0].program != "sleep") && std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ(users[0].program, "sleep");
        EXPECT_EQ(users[0].process, static_cast<uint64_t>(child.pid()));
        EXPECT_EQ(DescribeFolderUsers(game), "sleep (process " + std::to_string(child.pid()) +
                                                 ") is using the game folder; close it and try again.");
        EXPECT_EQ(RenameUnlessInUse(game, root / "moved"), std::errc::permission_denied);
        EXPECT_TRUE(fs::exists(game / "data" / "a.dat"));
        EXPECT_FALSE(fs::exists(root / "moved"));
        // Another folder beside it (a name that only starts the same) is free.
        WriteFile(root / "Halvoria2" / "x", "x");
        EXPECT_EQ(RenameUnlessInUse(root / "Halvoria2", root / "moved2"), std::error_code());

        child.Stop();
        EXPECT_EQ(RenameUnlessInUse(game, root / "moved"), std::error_code());
        EXPECT_TRUE(fs::exists(root / "moved" / "data" / "a.dat"));
    }
}

TEST(RenameUnlessInUseTest, TheLaunchersOwnOpenFilesDoNotCount) {
    TempDir root;
    WriteFile(root / "Halvoria" / "a.dat", "a");
    std::ifstream own(root / "Halvoria" / "a.dat");
    ASSERT_TRUE(own.is_open());
    EXPECT_FALSE(IsFolderInUse(root / "Halvoria"));
    EXPECT_TRUE(FolderUsers(root / "Halvoria").empty());
    EXPECT_EQ(RenameUnlessInUse(root / "Halvoria", root / "moved"), std::error_code());
    EXPECT_EQ(RenameUnlessInUse(root / "missing", root / "moved2"), std::errc::no_such_file_or_directory);
}

// The refusal takes the retry path: RenameWithRetry tries again until the game has ended.
TEST(RenameUnlessInUseTest, RetriesUntilTheProcessEnds) {
    TempDir root;
    WriteFile(root / "Halvoria" / "a.dat", "a");
    Child child(root / "Halvoria", {}, root / "ready");
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        child.Stop();
    });
    const std::error_code error =
        RenameWithRetry(RenameUnlessInUse, RenamePolicy{120000, 20, {}}, root / "Halvoria", root / "moved", {});
    ender.join();
    EXPECT_EQ(error, std::error_code());
    EXPECT_TRUE(fs::exists(root / "moved" / "a.dat"));
}

}  // namespace
}  // namespace Tav::Launcher

// tav-update.exe as a Windows process, under a game folder with a non-ASCII name ("Spiele Ø"):
// builds published by tav-publish.exe are installed, updated keeping the player's files, and
// repaired, each time leaving the game folder byte for byte the build plus the player's files;
// and two tav-update.exe on one game folder, where the second is refused by the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Testing/temp_dir.h"
#include "Testing/windows_child.h"
#include "core/file_links.h"
#include "core/text.h"
#include "patching/install_build.h"
#include "patching/player_files.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::RunWindowsChild;
using Testing::TempDir;
using Testing::WindowsChild;
using Testing::WriteFile;
using Files = std::map<std::string, std::string>;  // UTF-8 path -> content

std::string Bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

void MakeFolder(const fs::path& folder, const Files& files) {
    for (const auto& [path, content] : files) WriteFile(folder / PathFromUtf8(path), content);
}

// The regular files of a folder outside ".launcher", by UTF-8 path.
Files Tree(const fs::path& folder) {
    Files tree;
    for (const PlayerFile& file : ListRegularFiles(folder)) {
        if (!IsLauncherPath(file.utf8)) tree[file.utf8] = ReadFile(folder / file.relative);
    }
    return tree;
}

std::wstring Wide(const fs::path& path) { return path.native(); }

// Removes a folder tree at the end of a test with the launcher's own walk, at any depth.
struct RemovedAtEnd {
    ~RemovedAtEnd() {
        std::error_code ignored;
        RemoveTree(path, ignored);
    }
    fs::path path;
};

class TavUpdateWinTest : public ::testing::Test {
protected:
    Testing::ChildOutcome Publish(const fs::path& build, const std::wstring& version, const std::wstring& copies) {
        std::vector<std::wstring> arguments{Wide(build), Wide(publish), version};
        if (!copies.empty()) arguments.push_back(copies);
        return RunWindowsChild(TAV_PUBLISH_TOOL, arguments, dir / "publish.out");
    }

    Testing::ChildOutcome Update(const std::wstring& version, bool repair = false) {
        std::vector<std::wstring> arguments{L"--install", Wide(game), L"--publish", Wide(publish), L"--version", version};
        if (repair) arguments.push_back(L"--repair");
        return RunWindowsChild(TAV_UPDATE_TOOL, arguments, dir / "update.out");
    }

    // Nothing but the game folder and the lock file is left beside it.
    void ExpectNothingBeside() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(game.parent_path())) {
            names.push_back(PathForMessage(entry.path().filename()));
        }
        EXPECT_EQ(names, (std::vector<std::string>{"Halvoria", "Halvoria.launcher-lock"}));
    }

    TempDir dir;
    const fs::path publish = dir / "publish";
    const fs::path game = dir.path() / PathFromUtf8("Spiele \xC3\x98/Halvoria");
};

TEST_F(TavUpdateWinTest, InstallsUpdatesKeepingThePlayersFilesAndRepairs) {
    const Files one{{"Halvoria.exe", Bytes(300000, 1)},
                    // Compressible, so that the builds carry a compressed copy of it.
                    {"data/donn\xC3\xA9" "es.dat", std::string(70000, 'x') + Bytes(100, 2)},
                    {"data/maps/\xC3\x98st.map", Bytes(5000, 3)},
                    {"data/old.dat", "only in the first build"},
                    {"empty.txt", ""}};
    Files two = one;
    two["Halvoria.exe"] = Bytes(300000, 4);
    two.erase("data/old.dat");
    two["data/new \xE2\x82\xAC.dat"] = Bytes(20000, 5);
    MakeFolder(dir / "build1", one);
    MakeFolder(dir / "build2", two);
    const auto published1 = Publish(dir / "build1", L"1.0.0.1", L"--packed");
    ASSERT_EQ(published1.exitCode, 0u) << published1.output;
    EXPECT_NE(published1.output.find(", 1 packed copies"), std::string::npos) << published1.output;
    const auto published2 = Publish(dir / "build2", L"1.0.0.2", L"--zipped");
    ASSERT_EQ(published2.exitCode, 0u) << published2.output;
    EXPECT_NE(published2.output.find(", 1 zipped copies"), std::string::npos) << published2.output;

    // 1. A first installation.
    auto outcome = Update(L"1.0.0.1");
    ASSERT_EQ(outcome.exitCode, 0u) << outcome.output;
    EXPECT_NE(outcome.output.find("installed 1.0.0.1"), std::string::npos) << outcome.output;
    EXPECT_EQ(Tree(game), one);
    EXPECT_EQ(ReadInstalledVersion(game), (BuildVersion{1, 0, 0, 1}));
    ExpectNothingBeside();

    // 2. An update: the player's own files stay.
    const Files player{{"screenshots/Bild \xC3\xBC.png", "picture"}, {"settings.ini", "volume=3\n"}};
    MakeFolder(game, player);
    outcome = Update(L"1.0.0.2");
    ASSERT_EQ(outcome.exitCode, 0u) << outcome.output;
    Files expected = two;
    expected.insert(player.begin(), player.end());
    EXPECT_EQ(Tree(game), expected);
    EXPECT_EQ(ReadInstalledVersion(game), (BuildVersion{1, 0, 0, 2}));
    ExpectNothingBeside();

    // 3. A repair: a changed byte and a missing file are fetched again, nothing else changes.
    std::string damaged = two.at("data/donn\xC3\xA9" "es.dat");
    damaged[70050] ^= 0x55;
    WriteFile(game / PathFromUtf8("data/donn\xC3\xA9" "es.dat"), damaged);
    fs::remove(game / PathFromUtf8("data/new \xE2\x82\xAC.dat"));
    outcome = Update(L"1.0.0.2", true);
    ASSERT_EQ(outcome.exitCode, 0u) << outcome.output;
    EXPECT_EQ(Tree(game), expected);
    const std::string statistics = ReadFile(game / ".launcher/last_patch.txt");
    EXPECT_NE(statistics.find("repaired_file=data/donn\xC3\xA9" "es.dat\n"), std::string::npos) << statistics;
    EXPECT_NE(statistics.find("repaired_file=data/new \xE2\x82\xAC.dat\n"), std::string::npos) << statistics;
    ExpectNothingBeside();
}

// A game folder deeper than 260 characters (MAX_PATH) is installed like any other: the executables
// declare themselves long-path aware, and the walks list folders with FindFirstFileExW, not with
// MinGW's directory listing (its _wopendir makes the path absolute into a buffer of 260
// characters and fails deeper).
TEST_F(TavUpdateWinTest, InstallsIntoAFolderDeeperThan260Characters) {
    const fs::path top = dir.path() / L"a folder with a rather long name for the test";
    // TempDir removes its folder with std::filesystem, which cannot list a folder this deep.
    const RemovedAtEnd removeTop{top};
    fs::path deep = top;
    while (deep.native().size() <= 300) deep /= L"a folder with a rather long name for the test";
    const fs::path deepGame = deep / L"Halvoria";
    ASSERT_GT(deepGame.native().size() + std::string_view("/data/maps/Ãst.map").size(), 260u);
    const Files build{{"Halvoria.exe", Bytes(30000, 6)}, {"data/maps/Ãst.map", Bytes(5000, 7)}};
    MakeFolder(dir / "build", build);
    const auto published = Publish(dir / "build", L"1.0.0.1", L"");
    ASSERT_EQ(published.exitCode, 0u) << published.output;
    const auto update = [&](const std::wstring& version) {
        return RunWindowsChild(TAV_UPDATE_TOOL,
                               {L"--install", Wide(deepGame), L"--publish", Wide(publish), L"--version", version},
                               dir / "update.out");
    };
    auto outcome = update(L"1.0.0.1");
    ASSERT_EQ(outcome.exitCode, 0u) << outcome.output;
    EXPECT_EQ(Tree(deepGame), build);
    EXPECT_EQ(ReadInstalledVersion(deepGame), (BuildVersion{1, 0, 0, 1}));

    // A build as deep is published, and the update carries the player's file over and removes its
    // working folders beside the game.
    Files two = build;
    two["Halvoria.exe"] = Bytes(30000, 8);
    MakeFolder(deep / L"build 2", two);
    const auto published2 = Publish(deep / L"build 2", L"1.0.0.2", L"");
    ASSERT_EQ(published2.exitCode, 0u) << published2.output;
    WriteFile(deepGame / L"saves" / L"slot 1.sav", "saved");
    outcome = update(L"1.0.0.2");
    ASSERT_EQ(outcome.exitCode, 0u) << outcome.output;
    two["saves/slot 1.sav"] = "saved";
    EXPECT_EQ(Tree(deepGame), two);
    std::error_code error;
    std::vector<std::wstring> beside;
    for (const FolderEntry& entry : ListFolder(deep, error)) beside.push_back(entry.path.filename().native());
    EXPECT_FALSE(error) << error.message();
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::wstring>{L"Halvoria", L"Halvoria.launcher-lock", L"build 2"}));
}

// An http:// publish location on the Windows stage's nginx: tav-update.exe downloads through
// WinHTTP what tav-publish.exe wrote into the server's root.
TEST_F(TavUpdateWinTest, InstallsFromAnHttpLocationThroughWinHttp) {
    const char* url = std::getenv("TAV_NGINX_URL");
    const char* root = std::getenv("TAV_NGINX_ROOT");
    if (url == nullptr || root == nullptr) {
        GTEST_SKIP() << "TAV_NGINX_URL and TAV_NGINX_ROOT are not set: run scripts/test-windows, which starts nginx";
    }
    const Files build{{"Halvoria.exe", Bytes(300000, 6)},
                      {"data/donn\xC3\xA9" "es.dat", std::string(70000, 'x') + Bytes(100, 7)},
                      {"empty.txt", ""}};
    MakeFolder(dir / "build", build);
    const std::string folder = "tav-update-" + PathForMessage(dir.path().filename());
    const fs::path served = fs::path(root) / folder;
    const auto published = RunWindowsChild(TAV_PUBLISH_TOOL, {Wide(dir / "build"), Wide(served), L"1.0.0.1", L"--zipped"},
                                           dir / "publish.out");
    ASSERT_EQ(published.exitCode, 0u) << published.output;
    const std::u16string location = Utf8ToWide(std::string(url) + "/" + folder + "/");
    const auto outcome = RunWindowsChild(TAV_UPDATE_TOOL,
                                         {L"--install", Wide(game), L"--publish",
                                          std::wstring(location.begin(), location.end()), L"--version", L"1.0.0.1"},
                                         dir / "update.out");
    fs::remove_all(served);
    ASSERT_EQ(outcome.exitCode, 0u) << outcome.output;
    EXPECT_EQ(Tree(game), build);
    EXPECT_EQ(ReadInstalledVersion(game), (BuildVersion{1, 0, 0, 1}));
}

// What the Linux tav-publish wrote, the Windows tav-update.exe installs and repairs: the stage
// script publishes a build with the Linux tool (when the Linux build is there) and names the
// build and its publish location in TAV_LINUX_BUILD and TAV_LINUX_PUBLISHED.
TEST_F(TavUpdateWinTest, InstallsAndRepairsABuildPublishedOnLinux) {
    const char* build = std::getenv("TAV_LINUX_BUILD");
    const char* published = std::getenv("TAV_LINUX_PUBLISHED");
    if (build == nullptr || published == nullptr) {
        GTEST_SKIP() << "no build published on Linux: scripts/test-windows makes one when build-test/bin/tav-publish exists";
    }
    const auto update = [&](bool repair) {
        std::vector<std::wstring> arguments{L"--install", Wide(game), L"--publish", Wide(PathFromUtf8(published)),
                                            L"--version", L"1.0.0.1"};
        if (repair) arguments.push_back(L"--repair");
        return RunWindowsChild(TAV_UPDATE_TOOL, arguments, dir / "update.out");
    };
    auto outcome = update(false);
    ASSERT_EQ(outcome.exitCode, 0u) << outcome.output;
    const Files expected = Tree(PathFromUtf8(build));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Tree(game), expected);

    const auto damaged = game / PathFromUtf8(expected.begin()->first);
    WriteFile(damaged, "damaged");
    outcome = update(true);
    ASSERT_EQ(outcome.exitCode, 0u) << outcome.output;
    EXPECT_EQ(Tree(game), expected);
    ExpectNothingBeside();
}

TEST_F(TavUpdateWinTest, ASecondUpdateOfTheSameFolderIsRefusedByTheLock) {
    MakeFolder(dir / "build", {{"Halvoria.exe", Bytes(1000, 1)}});
    ASSERT_EQ(Publish(dir / "build", L"1.0.0.1", L"").exitCode, 0u);

    // The first one holds the lock and waits before its first change to the disk.
    WindowsChild first(TAV_UPDATE_TOOL,
                       {L"--install", Wide(game), L"--publish", Wide(publish), L"--version", L"1.0.0.1"},
                       dir / "first.out", {{L"TAV_UPDATE_PAUSE_AT_STEP", L"1"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (ReadFile(dir / "first.out").find("paused at step 1") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(dir / "first.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const auto second = Update(L"1.0.0.1");
    EXPECT_EQ(second.exitCode, 1u) << second.output;
    EXPECT_NE(second.output.find("failed: Another launcher is updating " + PathForMessage(game) +
                                 "; close it and try again."),
              std::string::npos)
        << second.output;
    EXPECT_FALSE(fs::exists(game));
    first.Terminate();

    // With the first one gone, its lock is gone too.
    const auto third = Update(L"1.0.0.1");
    EXPECT_EQ(third.exitCode, 0u) << third.output;
}

}  // namespace
}  // namespace Tav::Launcher

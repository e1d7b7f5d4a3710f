/*
 * Runs the build-installing functions against real folders under a temporary root: sibling naming,
 * the foreign-folder check, version parsing, the statistics text, rename retries, recovery after
 * an interrupted swap, and the swap itself. Tests build folders with MakeBuild, whose record comes
 * from WriteBuildRecord, and judge the outcome with Tree and ReadInstalledVersion. Injected rename
 * and flush functions log, count or fail their calls to reach the error paths. The fixture gives
 * each test a game folder named "Halvoria" with its staging, old and download siblings taken from
 * SiblingFolder.
 */
#include "patching/install_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Testing/temp_dir.h"
#include "formats/sha256.h"
#include "patching/player_files.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;
using ::testing::HasSubstr;

// Every file under `folder` with its content, '/'-separated.
std::map<std::string, std::string> Tree(const fs::path& folder) {
    // Keys are the '/'-separated UTF-8 names and values are the contents read through each
    // relative path. A std::map makes comparisons independent of listing order. ".launcher" files
    // are included, so tests that compare only game files erase them with IsLauncherPath first.
    std::map<std::string, std::string> tree;
    for (const PlayerFile& file : ListRegularFiles(folder)) tree[file.utf8] = ReadFile(folder / file.relative);
    return tree;
}

// A build folder with a record listing `files`.
void MakeBuild(const fs::path& folder, const std::map<std::string, std::string>& files, const BuildVersion& version) {
    // Each entry records the path, size and SHA-256 of exactly the content written, so the record
    // matches the files. Because WriteBuildRecord writes version.txt last, removing it afterwards
    // gives a partial build.
    std::vector<ManifestEntry> manifest;
    for (const auto& [path, content] : files) {
        WriteFile(folder / path, content);
        manifest.push_back(ManifestEntry{path, content.size(), Sha256Digest(content)});
    }
    WriteBuildRecord(folder, manifest, "target=x\n", version);
}

// Permission denied is the one refusal that RenameWithRetry keeps retrying.
const std::error_code kDenied = std::make_error_code(std::errc::permission_denied);
// Timeout 2000 ms, pause 1 ms and no describer, so a rename that stays denied gives up within
// about two seconds.
const RenamePolicy kQuick{2000, 1, {}};
// Always succeeds, so tests that are not about flushing skip the real FlushFileSystem.
const FlushFunction kNoFlush = [](const fs::path&) { return std::error_code(); };

class InstallBuildTest : public ::testing::Test {
protected:
    TempDir root;
    // Members initialise in declaration order, so root must stay above game, and game above the
    // three siblings built from it.
    fs::path game = root / "Halvoria";
    fs::path staging = SiblingFolder(game, kStagingSuffix);
    fs::path old = SiblingFolder(game, kOldSuffix);
    fs::path download = SiblingFolder(game, kDownloadSuffix);
};

TEST_F(InstallBuildTest, SiblingFoldersSitBesideTheGame) {
    // The suffix is appended to the last component, giving a sibling rather than a subfolder.
    EXPECT_EQ(SiblingFolder(fs::path("/games/Halvoria"), ".launcher-staging"),
              fs::path("/games/Halvoria.launcher-staging"));
}

TEST_F(InstallBuildTest, AFolderWithoutLauncherSubfolderIsForeignAndLeftAlone) {
    EXPECT_NO_THROW(CheckLauncherFolder(old));  // absent passes
    fs::create_directories(old);
    EXPECT_NO_THROW(CheckLauncherFolder(old));  // empty: nothing in it to protect
    WriteFile(old / "notes.txt", "mine");
    try {
        CheckLauncherFolder(old);
        FAIL() << "foreign folder passed";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The folder " + old.generic_string() +
                      " beside the game is not the launcher's, so it cannot update the game. Move or rename that "
                      "folder.");
    }
    // A ".launcher" that is a file is not a marker, so the check still throws and leaves notes.txt
    // untouched.
    WriteFile(old / ".launcher", "a file, not a folder");
    EXPECT_THROW(CheckLauncherFolder(old), std::runtime_error);
    EXPECT_EQ(ReadFile(old / "notes.txt"), "mine");
    fs::remove(old / ".launcher");
    // Once ".launcher" is a directory, the same folder passes even though it holds a foreign file.
    fs::create_directory(old / ".launcher");
    EXPECT_NO_THROW(CheckLauncherFolder(old));
}

TEST_F(InstallBuildTest, ReadsTheInstalledVersion) {
    const struct {
        std::string text;
        std::optional<BuildVersion> version;
    } cases[] = {
        {"1.2.3.4\n", BuildVersion{1, 2, 3, 4}},
        {"1.2.3.4\r\n", BuildVersion{1, 2, 3, 4}},
        {"1.2.3.4", BuildVersion{1, 2, 3, 4}},
        {"1.2.3", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"\n", std::nullopt},
        {"1.2.3.4\n1.2.3.4\n", std::nullopt},
        {"1.2.3.4" + std::string(100, '\n') + "x", std::nullopt},
    };
    // Before any record is written, the missing file reads as nothing.
    EXPECT_EQ(ReadInstalledVersion(game), std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(game / ".launcher" / "version.txt", c.text);
        EXPECT_EQ(ReadInstalledVersion(game), c.version);
    }
}

TEST_F(InstallBuildTest, StatisticsHaveTheirExactFormat) {
    PatchStatistics s;
    s.target = "1.2.3.4";
    s.copiedFiles = 2;
    s.copiedBytes = 300;
    s.linkedFiles = 10;
    // Four billion exceeds the signed 32-bit range, so this checks that the 64-bit count is
    // printed whole.
    s.linkedBytes = 4000000000;
    s.keptFiles = 1;
    s.downloadConnections = 2;
    s.downloadRanges = 0;
    s.packedFiles = 1;
    // Seconds print with six significant digits: 12.345678 becomes 12.3457 and 1234567.0 becomes
    // 1.23457e+06.
    s.seconds = 12.345678;
    EXPECT_EQ(FormatStatistics(s),
              "target=1.2.3.4\ncopied_files=2\ncopied_bytes=300\nlinked_files=10\nlinked_bytes=4000000000\n"
              "kept_files=1\ndownload_connections=2\ndownload_ranges=0\npacked_files=1\nseconds=12.3457\n");
    s.seconds = 1234567.0;
    // verified_files comes after seconds and appears only when set.
    s.verifiedFiles = 12;
    EXPECT_THAT(FormatStatistics(s), ::testing::EndsWith("seconds=1.23457e+06\nverified_files=12\n"));
    // Each repaired file gets its own repaired_file line, in order, after verified_files.
    s.repairedFiles = {"a.bin", "data/b.bin"};
    EXPECT_THAT(FormatStatistics(s),
                ::testing::EndsWith("verified_files=12\nrepaired_file=a.bin\nrepaired_file=data/b.bin\n"));
}

TEST_F(InstallBuildTest, RenameRetriesAccessDeniedUntilItIsAllowed) {
    WriteFile(staging / "f", "x");
    int calls = 0;
    // Calls 1 and 2 are denied and call 3 renames for real, so three calls are expected. An empty
    // error_code converts to false, which is why EXPECT_FALSE means success.
    const RenameFunction deniedTwice = [&](const fs::path& from, const fs::path& to) {
        return ++calls <= 2 ? kDenied : PlainRename(from, to);
    };
    EXPECT_FALSE(RenameWithRetry(deniedTwice, kQuick, staging, game, {}));
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(fs::exists(game / "f"));
}

TEST_F(InstallBuildTest, RenameGivesUpOnOtherErrorsAtTimeoutAndOnStop) {
    int calls = 0;
    // Builds a rename that counts its calls through the captured reference and always returns
    // `code`.
    const auto failing = [&](std::error_code code) {
        return RenameFunction([&calls, code](const fs::path&, const fs::path&) {
            ++calls;
            return code;
        });
    };
    // Not access denied: one try.
    EXPECT_EQ(RenameWithRetry(failing(std::make_error_code(std::errc::no_such_file_or_directory)), kQuick, staging,
                              game, {}),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(calls, 1);
    // Denied for good: tried until the time is up.
    calls = 0;
    // With a 20 ms timeout and a 1 ms pause, the denial is retried more than once and the last
    // error is returned.
    EXPECT_EQ(RenameWithRetry(failing(kDenied), RenamePolicy{20, 1, {}}, staging, game, {}), kDenied);
    EXPECT_GT(calls, 1);
    // A stop already requested: no second try.
    calls = 0;
    std::stop_source stop;
    stop.request_stop();
    // The minute-long pause and timeout mean any second try would stall the test, so a single call
    // shows that the early stop is honoured.
    EXPECT_EQ(RenameWithRetry(failing(kDenied), RenamePolicy{60000, 60000, {}}, staging, game, stop.get_token()),
              kDenied);
    EXPECT_EQ(calls, 1);
    // The target exists: retrying cannot help.
    calls = 0;
    // Once the target exists, a denial is not retried even with a minute left.
    fs::create_directories(game);
    EXPECT_EQ(RenameWithRetry(failing(kDenied), RenamePolicy{60000, 60000, {}}, staging, game, {}), kDenied);
    EXPECT_EQ(calls, 1);
}

// The states an interrupted update can leave, and what recovery makes of each.
TEST_F(InstallBuildTest, RecoveryPutsAWholeBuildBackAndKeepsThePlayersFiles) {
    // The two builds share data/a.dat, while game.exe changes and data/new.dat is new in the next
    // build.
    const std::map<std::string, std::string> previous{{"game.exe", "v1"}, {"data/a.dat", "a1"}};
    const std::map<std::string, std::string> next{{"game.exe", "v2"}, {"data/a.dat", "a1"}, {"data/new.dat", "n"}};
    const BuildVersion v1{1, 0, 0, 1};
    const BuildVersion v2{1, 0, 0, 2};
    enum class Staged { none, partial, complete };
    enum class Game { absent, empty, half };
    // A complete staging folder (with a version) wins and yields v2. Otherwise recovery falls back
    // to the previous build in the old folder.
    const struct {
        const char* name;
        Game gameFolder;
        Staged staged;
        BuildVersion expected;
    } cases[] = {
        {"moved aside, new build staged", Game::absent, Staged::complete, v2},
        {"moved aside, staging partial", Game::absent, Staged::partial, v1},
        {"moved aside, no staging", Game::absent, Staged::none, v1},
        {"half game folder, staging partial", Game::half, Staged::partial, v1},
        {"half game folder, new build staged", Game::half, Staged::complete, v2},
        {"empty game folder, new build staged", Game::empty, Staged::complete, v2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& folder : {game, staging, old}) fs::remove_all(folder);
        MakeBuild(old, previous, v1);
        // settings.ini stands for a player file. Staging also gets a copy, as a staged build
        // carries the player's files.
        WriteFile(old / "settings.ini", "player");
        if (c.staged != Staged::none) {
            MakeBuild(staging, next, v2);
            WriteFile(staging / "settings.ini", "player");
            if (c.staged == Staged::partial) fs::remove(staging / ".launcher" / "version.txt");
        }
        if (c.gameFolder != Game::absent) fs::create_directories(game);
        // A half game folder holds a half-written game.exe that must be replaced, and a screenshot
        // that must survive into whichever build is restored.
        if (c.gameFolder == Game::half) {
            WriteFile(game / "game.exe", "half");
            WriteFile(game / "screenshots" / "shot1.png", "picture");
        }
        // The empty stop token never stops, so anything other than true would be a failure.
        ASSERT_TRUE(RecoverInterruptedUpdate(game, staging, old, PlainRename, kQuick, {}));

        std::map<std::string, std::string> expected = c.expected == v2 ? next : previous;
        expected["settings.ini"] = "player";
        if (c.gameFolder == Game::half) expected["screenshots/shot1.png"] = "picture";
        std::map<std::string, std::string> tree = Tree(game);
        // The records in ".launcher" differ per build, so only the game files are compared.
        for (auto it = tree.begin(); it != tree.end();) it = IsLauncherPath(it->first) ? tree.erase(it) : ++it;
        EXPECT_EQ(tree, expected);
        EXPECT_EQ(ReadInstalledVersion(game), c.expected);
        // In every case both working folders are gone afterwards.
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_FALSE(fs::exists(old));
    }
}

TEST_F(InstallBuildTest, RecoveryLeavesAnIntactGameAloneAndReportsAFailedRename) {
    // A game folder with a version is intact, so recovery keeps v1 and only removes the staging
    // folder, even though the staging build is complete.
    MakeBuild(game, {{"game.exe", "v1"}}, BuildVersion{1, 0, 0, 1});
    MakeBuild(staging, {{"game.exe", "v2"}}, BuildVersion{1, 0, 0, 2});
    EXPECT_TRUE(RecoverInterruptedUpdate(game, staging, old, PlainRename, kQuick, {}));
    EXPECT_EQ(ReadFile(game / "game.exe"), "v1");
    EXPECT_FALSE(fs::exists(staging));

    fs::remove_all(game);
    // With no game folder and no staging, recovery must rename old onto game. The refusing rename
    // returns an I/O error, which is not retried.
    MakeBuild(old, {{"game.exe", "v1"}}, BuildVersion{1, 0, 0, 1});
    const RenameFunction refuse = [](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::io_error);
    };
    try {
        (void)RecoverInterruptedUpdate(game, staging, old, refuse, kQuick, {});
        FAIL() << "no error";
    } catch (const fs::filesystem_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("Cannot put the game back after an interrupted update: "));
        // The error names the rename's source and target, old first and then game.
        EXPECT_THAT(error.what(), HasSubstr("\"" + old.generic_string() + "\", \"" + game.generic_string() + "\""));
    }
    // The failed recovery leaves the previous build where it was.
    EXPECT_EQ(ReadFile(old / "game.exe"), "v1");
}

TEST_F(InstallBuildTest, InstallSwapsTheBuildsAndFlushesOnceBeforeTheFirstRename) {
    MakeBuild(game, {{"game.exe", "v1"}}, BuildVersion{1, 0, 0, 1});
    MakeBuild(staging, {{"game.exe", "v2"}}, BuildVersion{1, 0, 0, 2});
    // The download folder carries a marker, and the swap removes it along with old and staging.
    WriteFile(download / ".launcher" / "x", "");
    std::vector<std::string> calls;
    const FlushFunction flush = [&](const fs::path& folder) {
        calls.push_back("flush " + folder.filename().string());
        return FlushFileSystem(folder);
    };
    const RenameFunction rename = [&](const fs::path& from, const fs::path& to) {
        calls.push_back("rename " + from.filename().string() + " " + to.filename().string());
        return PlainRename(from, to);
    };
    ASSERT_TRUE(InstallStagedBuild(game, staging, old, download, rename, kQuick, flush, {}));
    // The log proves that a single flush of the staging folder happens before either rename, then
    // the game folder goes aside and staging moves in.
    EXPECT_EQ(calls, (std::vector<std::string>{"flush Halvoria.launcher-staging",
                                               "rename Halvoria Halvoria.launcher-old",
                                               "rename Halvoria.launcher-staging Halvoria"}));
    EXPECT_EQ(ReadInstalledVersion(game), (BuildVersion{1, 0, 0, 2}));
    for (const fs::path& folder : {staging, old, download}) EXPECT_FALSE(fs::exists(folder)) << folder;
}

TEST_F(InstallBuildTest, AFirstInstallRenamesStagingStraightIntoPlace) {
    // With no game folder there is nothing to move aside, so exactly one rename puts staging in
    // place.
    MakeBuild(staging, {{"game.exe", "v2"}}, BuildVersion{1, 0, 0, 2});
    int renames = 0;
    const RenameFunction rename = [&](const fs::path& from, const fs::path& to) {
        ++renames;
        return PlainRename(from, to);
    };
    ASSERT_TRUE(InstallStagedBuild(game, staging, old, download, rename, kQuick, kNoFlush, {}));
    EXPECT_EQ(renames, 1);
    EXPECT_EQ(ReadFile(game / "game.exe"), "v2");
}

TEST_F(InstallBuildTest, FailedRenamesLeaveThePreviousBuildInPlace) {
    // The mutable counter makes only the second call fail; the first and any later calls rename
    // for real. The array stores this case once, so the counter starts at zero.
    const RenameFunction failSecond = [n = 0](const fs::path& from, const fs::path& to) mutable {
        return ++n == 2 ? std::make_error_code(std::errc::io_error) : PlainRename(from, to);
    };
    // Always denied. The 5 ms timeout in the loop's policy ends the retries quickly.
    const RenameFunction failFirst = [](const fs::path&, const fs::path&) { return kDenied; };
    const struct {
        const char* name;
        RenameFunction rename;
        const char* message;
        fs::path first;
        fs::path second;
    } cases[] = {
        {"second rename", failSecond, "Cannot put the new build in place: ", staging, game},
        {"first rename", failFirst,
         "Cannot move the installed build aside (if the game is running, close it and update again): ", game, old},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& folder : {game, staging, old}) fs::remove_all(folder);
        // A game folder without a record: the ".launcher" made for the swap goes again.
        WriteFile(game / "game.exe", "v1");
        MakeBuild(staging, {{"game.exe", "v2"}}, BuildVersion{1, 0, 0, 2});
        try {
            (void)InstallStagedBuild(game, staging, old, download, c.rename, RenamePolicy{5, 1, {}}, kNoFlush, {});
            FAIL() << "no error";
        } catch (const fs::filesystem_error& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
            EXPECT_THAT(error.what(),
                        HasSubstr("\"" + c.first.generic_string() + "\", \"" + c.second.generic_string() + "\""));
        }
        // The game folder ends up exactly as it started, with nothing left from the attempted
        // swap.
        EXPECT_EQ(Tree(game), (std::map<std::string, std::string>{{"game.exe", "v1"}}));
        EXPECT_FALSE(fs::exists(old));
        // Staging keeps its version.txt, so it is still a complete build after either failure.
        EXPECT_TRUE(fs::exists(staging / ".launcher" / "version.txt"));
    }
}

// When the game folder stays in use to the end, the player is told which program holds it; a
// describer that knows nobody leaves the plain refusal.
TEST_F(InstallBuildTest, AGameFolderInUseIsReportedByTheProgramThatHoldsIt) {
    // Always denied, so the timeout is reached and the describer is asked.
    const RenameFunction refuse = [](const fs::path&, const fs::path&) { return kDenied; };
    const struct {
        const char* users;
        const char* message;
    } cases[] = {
        {"Halvoria.exe (process 4127) is using the game folder; close it and try again.",
         "Halvoria.exe (process 4127) is using the game folder; close it and try again."},
        {"", "Cannot move the installed build aside (if the game is running, close it and update again): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.users);
        // No rename ever succeeds, so the second case rewrites the same game and staging files
        // left by the first.
        MakeBuild(game, {{"game.exe", "v1"}}, BuildVersion{1, 0, 0, 1});
        MakeBuild(staging, {{"game.exe", "v2"}}, BuildVersion{1, 0, 0, 2});
        std::vector<fs::path> asked;
        RenamePolicy policy{5, 1, {}};
        policy.describeUsers = [&](const fs::path& folder) {
            asked.push_back(folder);
            return std::string(c.users);
        };
        try {
            (void)InstallStagedBuild(game, staging, old, download, refuse, policy, kNoFlush, {});
            FAIL() << "no error";
        } catch (const std::exception& error) {
            // A non-empty description replaces the plain message. An empty one leaves the standard
            // refusal.
            EXPECT_THAT(error.what(), testing::StartsWith(c.message));
        }
        // The describer is asked once, and only about the game folder.
        EXPECT_EQ(asked, std::vector<fs::path>{game});
        EXPECT_EQ(ReadFile(game / "game.exe"), "v1");
    }
}

TEST_F(InstallBuildTest, AFailedFlushStopsTheSwapBeforeAnyRename) {
    MakeBuild(game, {{"game.exe", "v1"}}, BuildVersion{1, 0, 0, 1});
    MakeBuild(staging, {{"game.exe", "v2"}}, BuildVersion{1, 0, 0, 2});
    // A failing flush throws a filesystem_error before any rename, so the game folder keeps v1 and
    // staging is kept.
    const FlushFunction broken = [](const fs::path&) { return std::make_error_code(std::errc::io_error); };
    EXPECT_THROW((void)InstallStagedBuild(game, staging, old, download, PlainRename, kQuick, broken, {}),
                 fs::filesystem_error);
    EXPECT_EQ(ReadFile(game / "game.exe"), "v1");
    EXPECT_TRUE(fs::exists(staging));
}

TEST_F(InstallBuildTest, APlayerFileMadeAfterStagingSurvivesTheSwap) {
    // Carried over at staging time: the staging folder holds it already.
    MakeBuild(game, {{"game.exe", "v1"}, {"gone.dat", "old only"}}, BuildVersion{1, 0, 0, 1});
    WriteFile(game / "settings.ini", "early");
    MakeBuild(staging, {{"game.exe", "v2"}}, BuildVersion{1, 0, 0, 2});
    // The hard link stands for a player file already carried into staging, so the swap has nothing
    // to move for it.
    fs::create_hard_link(game / "settings.ini", staging / "settings.ini");
    // Made while the downloads ran.
    WriteFile(game / "screenshots" / "late.png", "late");
    ASSERT_TRUE(InstallStagedBuild(game, staging, old, download, PlainRename, kQuick, kNoFlush, {}));
    std::map<std::string, std::string> tree = Tree(game);
    for (auto it = tree.begin(); it != tree.end();) it = IsLauncherPath(it->first) ? tree.erase(it) : ++it;
    EXPECT_EQ(tree, (std::map<std::string, std::string>{
                        {"game.exe", "v2"}, {"settings.ini", "early"}, {"screenshots/late.png", "late"}}));
    EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace Tav::Launcher

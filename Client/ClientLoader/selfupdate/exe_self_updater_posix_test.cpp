#include "selfupdate/exe_self_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Testing/child_process.h"
#include "Testing/local_servers.h"
#include "Testing/pumped_loop.h"
#include "Testing/temp_dir.h"
#include "core/text.h"
#include "formats/file_hash.h"
#include "http/curl_http_client_posix.h"
#include "published/failover_published_files.h"
#include "published/folder_published_files.h"
#include "published/testing/faulty_published_files.h"
#include "selfupdate/held_file.h"
#include "selfupdate/update_lock.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stand-in executables are text files that carry their own stamp and signer:
// "stamp=1.0.0.2;signer=Tarnvik;" and anything after. The functions read those back.
std::optional<std::string> FieldOf(const std::string& content, const std::string& key) {
    const size_t at = content.find(key + "=");
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + key.size() + 1;
    return content.substr(start, content.find(';', start) - start);
}

std::optional<std::string> Field(const fs::path& path, const std::string& key) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return FieldOf(ReadFile(path), key);
}

// What the fake signer and stamp reader see of a held release: its content, read through it.
std::optional<std::string> Field(const HeldFile& file, const std::string& key) {
    return FieldOf(file.ReadAll(1 << 20), key);
}

std::string Executable(const std::string& stamp, const std::string& signer, const std::string& body = "code") {
    return "stamp=" + stamp + ";signer=" + signer + ";" + body;
}

// Another process (another launcher, as far as the updater can tell) holding a folder's update
// lock until the holder is destroyed.
class LockHolder {
public:
    explicit LockHolder(const fs::path& folder) {
        // The lock file as a launcher makes it; then the other process takes the lock.
        (void)UpdateLock::Acquire(folder, {}, 0ms);
        const fs::path file = UpdateLock::LockFile(folder);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            for (;;) ::pause();
        }
        for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);  // (and the lock, when it was free)
            if (!free) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the other process never took the lock";
    }
    ~LockHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    pid_t pid_ = -1;
};

// How long `call` took.
template <typename Call>
Clock::duration TimeOf(Call call) {
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
}

// The UI thread never waits on a worker: each call into the updater returns within this. A wait
// would last as long as the server stays silent or the lock's 10 s; a second leaves room for a
// loaded machine under a sanitizer.
constexpr auto kUiThreadBound = 1000ms;

std::string Describe(const LauncherEvent& event) {
    if (const auto* ready = std::get_if<Events::SelfUpdateReady>(&event)) return "ready " + ready->version;
    if (std::holds_alternative<Events::SelfUpdateNotNeeded>(event)) return "not needed";
    if (const auto* failed = std::get_if<Events::SelfUpdateCheckFailed>(&event)) return "check failed: " + failed->message;
    if (const auto* failed = std::get_if<Events::SelfUpdateFailed>(&event)) return "failed: " + failed->message;
    return "another event";
}

class ExeSelfUpdaterTest : public ::testing::Test {
protected:
    ExeSelfUpdaterTest() {
        WriteFile(own, Executable("1.0.0.1", "Tarnvik", "old launcher"));
        fs::create_directories(dir / "releases");
    }

    // Publishes `content` as release `version`, with `file` as its name; `lines` replace the
    // release file's computed lines when given.
    void Publish(const std::string& version, const std::string& content, const std::string& file = "LauncherApp-new",
                 std::optional<std::string> lines = std::nullopt) {
        WriteFile(dir / "releases" / file, content);
        const std::string sha = HashFile(dir / "releases" / file);
        WriteFile(dir / "releases" / "launcher.txt",
                  "tav-launcher-release 1\n" +
                      lines.value_or("version=" + version + "\nfile=" + file + "\nsize=" +
                                     std::to_string(content.size()) + "\nsha256=" + sha + "\n"));
    }

    std::unique_ptr<ExeSelfUpdater> MakeUpdater(BuildVersion running = {1, 0, 0, 1},
                                                std::chrono::milliseconds lockPatience = ExeSelfUpdater::kLockPatience) {
        return std::make_unique<ExeSelfUpdater>(
            loop, own, releases, running, [](const HeldFile& file) { return Field(file, "signer"); },
            [](const fs::path& path) { return Field(path, "signer"); },
            [](const HeldFile& file) -> std::optional<BuildVersion> {
                const auto stamp = Field(file, "stamp");
                return stamp ? ParseBuildVersion(*stamp) : std::nullopt;
            },
            [this](const fs::path& path) {
                restartedWith = ReadFile(path);
                return restartSucceeds;
            },
            [this] {
                closed = true;
                pump.Notify();
            },
            lockPatience);
    }

    std::string Check(ExeSelfUpdater& updater) {
        recorder.events.clear();
        EXPECT_LT(TimeOf([&] { updater.Check(recorder); }), kUiThreadBound);
        EXPECT_TRUE(pump.PumpUntil([&] { return !recorder.events.empty(); }));
        return recorder.events.empty() ? "nothing" : Describe(recorder.events.back());
    }

    std::string Apply(ExeSelfUpdater& updater) {
        recorder.events.clear();
        EXPECT_LT(TimeOf([&] { updater.Apply(recorder); }), kUiThreadBound);
        EXPECT_TRUE(pump.PumpUntil([&] { return !recorder.events.empty() || closed; }));
        return closed ? "closed" : Describe(recorder.events.back());
    }

    TempDir dir;
    const fs::path own = dir / "app" / "LauncherApp";
    const fs::path staged = dir / "app" / ".update" / "LauncherApp.new";
    EventLoop loop;
    Testing::PumpedLoop pump{loop};
    Testing::EventRecorder recorder;
    std::shared_ptr<Testing::FaultyPublishedFiles> releases =
        std::make_shared<Testing::FaultyPublishedFiles>(std::make_shared<FolderPublishedFiles>(dir / "releases"));
    bool restartSucceeds = true;
    std::optional<std::string> restartedWith;
    std::atomic<bool> closed = false;
};

TEST_F(ExeSelfUpdaterTest, ANewerReleaseIsStagedVerifiedSwappedInAndRestarted) {
    const std::string next = Executable("1.0.0.2", "Tarnvik", "new launcher");
    Publish("1.0.0.2", next);
    auto updater = MakeUpdater();
    EXPECT_EQ(Check(*updater), "ready 1.0.0.2");
    EXPECT_EQ(ReadFile(staged), next);

    EXPECT_EQ(Apply(*updater), "closed");
    EXPECT_EQ(restartedWith, next);  // the new launcher was in place when it started
    EXPECT_EQ(ReadFile(own), next);
    EXPECT_EQ(ReadFile(dir / "app" / "LauncherApp.old"), Executable("1.0.0.1", "Tarnvik", "old launcher"));
    EXPECT_FALSE(fs::exists(staged));

    // The new launcher's first check clears the previous one away.
    auto restarted = MakeUpdater({1, 0, 0, 2});
    EXPECT_EQ(Check(*restarted), "not needed");
    EXPECT_FALSE(fs::exists(dir / "app" / "LauncherApp.old"));
}

TEST_F(ExeSelfUpdaterTest, ReleasesThatAreNotNewerOrWereRejectedAreNotDownloaded) {
    auto updater = MakeUpdater();
    for (const char* version : {"1.0.0.1", "0.1.0.1", "0.9.9.9", "1.0.0.2"}) {
        if (std::string(version) == "1.0.0.2") WriteFile(dir / "app" / ".update" / "rejected.txt", "1.0.0.2");
        Publish(version, Executable(version, "Tarnvik"));
        EXPECT_EQ(Check(*updater), "not needed") << version;
    }
    // rejected.txt is a version without a line break: with one it names nothing.
    WriteFile(dir / "app" / ".update" / "rejected.txt", "1.0.0.2\n");
    EXPECT_EQ(Check(*updater), "ready 1.0.0.2");
    EXPECT_EQ(releases->FetchCalls("LauncherApp-new"), 1);
}

TEST_F(ExeSelfUpdaterTest, EveryFailedCheckGivesItsMessageAndLeavesNothingStaged) {
    const std::string good = Executable("1.0.0.2", "Tarnvik");
    const std::string sha = HashFile((WriteFile(dir / "good", good), dir / "good"));
    const std::string size = std::to_string(good.size());
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"no release file", [&] { fs::remove(dir / "releases" / "launcher.txt"); },
         "check failed: Cannot check for a launcher update: No launcher.txt is published at " +
             PathForMessage(dir / "releases") + "."},
        {"damaged", [&] { Publish("1.0.0.2", good, "LauncherApp-new", "version=1.0.0.2\n\nfile=x\n"); },
         "check failed: The published launcher release is damaged."},
        {"build 0", [&] { Publish("2.0.0.0", Executable("2.0.0.0", "Tarnvik")); },
         "check failed: The launcher published as 2.0.0.0 has no build number; it is not installed."},
        {"running launcher unsigned",
         [&] {
             Publish("1.0.0.2", good);
             WriteFile(own, "stamp=1.0.0.1;");
         },
         "check failed: This launcher is not signed, so it cannot tell a genuine update and does not update itself."},
        {"download fails",
         [&] {
             Publish("1.0.0.2", good);
             releases->FailWith("LauncherApp-new", "The server went away.");
         },
         "check failed: Cannot download the launcher 1.0.0.2: The server went away."},
        {"size differs",
         [&] {
             Publish("1.0.0.2", good, "LauncherApp-new",
                     "version=1.0.0.2\nfile=LauncherApp-new\nsize=" + std::to_string(good.size() + 1) + "\nsha256=" + sha);
         },
         "check failed: The launcher 1.0.0.2 download does not match its release."},
        {"changed download",
         [&] {
             Publish("1.0.0.2", good);
             releases->CorruptAlways("LauncherApp-new");
         },
         "check failed: The launcher 1.0.0.2 download does not match its release."},
        {"another signer", [&] { Publish("1.0.0.2", Executable("1.0.0.2", "Tarnvik ")); },
         "check failed: The launcher 1.0.0.2 is not signed by Tarnvik; it is not installed."},
        {"unsigned release", [&] { Publish("1.0.0.2", "stamp=1.0.0.2;"); },
         "check failed: The launcher 1.0.0.2 is not signed by Tarnvik; it is not installed."},
        {"wrong stamp", [&] { Publish("1.0.0.2", Executable("1.0.0.3", "Tarnvik")); },
         "check failed: The launcher published as 1.0.0.2 is stamped 1.0.0.3; it is not installed."},
        {"no stamp", [&] { Publish("1.0.0.2", "signer=Tarnvik;"); },
         "check failed: The launcher published as 1.0.0.2 is stamped with no version; it is not installed."},
    };
    for (const auto& c : cases) {
        WriteFile(own, Executable("1.0.0.1", "Tarnvik", "old launcher"));
        WriteFile(staged, "an earlier partial download");
        releases = std::make_shared<Testing::FaultyPublishedFiles>(std::make_shared<FolderPublishedFiles>(dir / "releases"));
        c.arrange();
        auto updater = MakeUpdater();
        EXPECT_EQ(Check(*updater), c.message) << c.what;
        EXPECT_FALSE(fs::exists(staged)) << c.what;
        EXPECT_EQ(Apply(*updater), "failed: The downloaded launcher is gone.") << c.what;
    }
}

TEST_F(ExeSelfUpdaterTest, LeftoversOfEarlierSwapsGoUnlessThisLauncherIsTheRejectedOne) {
    const char* leftovers[] = {"LauncherApp.old", "LauncherApp.old-3", "LauncherApp.rejected", "LauncherApp.rejected-1"};
    const char* kept[] = {"LauncherApp", "LauncherApp.oldish", "Other.old", "LauncherApp.new"};
    const auto populate = [&] {
        for (const char* name : leftovers) WriteFile(dir / "app" / name, "x");
        for (const char* name : kept) {
            if (!fs::exists(dir / "app" / name)) WriteFile(dir / "app" / name, "x");
        }
    };
    const auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir / "app")) {
            if (entry.is_regular_file()) found.push_back(entry.path().filename().string());
        }
        return found;
    };
    Publish("1.0.0.1", Executable("1.0.0.1", "Tarnvik"));
    populate();
    WriteFile(dir / "app" / ".update" / "rejected.txt", "1.0.0.1");
    auto updater = MakeUpdater();
    EXPECT_EQ(Check(*updater), "not needed");
    EXPECT_EQ(names().size(), 8u);

    fs::remove(dir / "app" / ".update" / "rejected.txt");
    EXPECT_EQ(Check(*updater), "not needed");
    EXPECT_THAT(names(), UnorderedElementsAre("LauncherApp", "LauncherApp.oldish", "Other.old", "LauncherApp.new"));
}

TEST_F(ExeSelfUpdaterTest, AStagedFileChangedAfterTheCheckIsDeletedAndTheRunningLauncherStays) {
    const std::string running = ReadFile(own);
    for (const std::string& change : {std::string("truncated"), std::string("replaced")}) {
        Publish("1.0.0.2", Executable("1.0.0.2", "Tarnvik", "new launcher"));
        auto updater = MakeUpdater();
        ASSERT_EQ(Check(*updater), "ready 1.0.0.2");
        WriteFile(staged, change == "truncated" ? ReadFile(staged).substr(1)
                                                : Executable("1.0.0.2", "Tarnvik", "new launcheR"));
        EXPECT_EQ(Apply(*updater),
                  "failed: The downloaded launcher 1.0.0.2 changed after it was checked; it is not installed.");
        EXPECT_FALSE(fs::exists(staged));
        EXPECT_EQ(ReadFile(own), running);
        EXPECT_FALSE(restartedWith);
    }
}

TEST_F(ExeSelfUpdaterTest, ALauncherThatDoesNotStartIsRolledBackAndSkippedAfterwards) {
    const std::string running = ReadFile(own);
    const std::string next = Executable("1.0.0.2", "Tarnvik", "new launcher");
    Publish("1.0.0.2", next);
    restartSucceeds = false;
    WriteFile(dir / "app" / "LauncherApp.old", "locked leftover");  // deleted by the check
    auto updater = MakeUpdater();
    ASSERT_EQ(Check(*updater), "ready 1.0.0.2");
    EXPECT_EQ(Apply(*updater), "failed: The launcher 1.0.0.2 did not start; staying on 1.0.0.1.");
    EXPECT_FALSE(closed);
    EXPECT_EQ(restartedWith, next);
    EXPECT_EQ(ReadFile(own), running);
    EXPECT_EQ(ReadFile(dir / "app" / "LauncherApp.rejected"), next);
    EXPECT_FALSE(fs::exists(dir / "app" / "LauncherApp.old"));
    EXPECT_EQ(ReadFile(dir / "app" / ".update" / "rejected.txt"), "1.0.0.2");

    EXPECT_EQ(Check(*updater), "not needed");
    EXPECT_EQ(releases->FetchCalls("LauncherApp-new"), 1);
    // A newer release is tried again.
    Publish("1.0.0.3", Executable("1.0.0.3", "Tarnvik"));
    EXPECT_EQ(Check(*updater), "ready 1.0.0.3");
}

TEST_F(ExeSelfUpdaterTest, ClosingDuringADownloadEndsItAndLeavesNoStagedFile) {
    Publish("1.0.0.2", Executable("1.0.0.2", "Tarnvik"));
    releases->Hold("LauncherApp-new");
    {
        auto updater = MakeUpdater();
        updater->Check(recorder);
        ASSERT_TRUE(releases->WaitForHeld(1, std::chrono::seconds(60)));
    }  // destroyed: the stop ends the held download
    EXPECT_FALSE(fs::exists(staged));
}

TEST_F(ExeSelfUpdaterTest, TwoLaunchersOfOneFolderTakeTurns) {
    Publish("1.0.0.2", Executable("1.0.0.2", "Tarnvik", "new launcher"));
    releases->Hold("LauncherApp-new");
    auto first = MakeUpdater();
    auto second = MakeUpdater();
    Testing::EventRecorder secondRecorder;
    first->Check(recorder);
    ASSERT_TRUE(releases->WaitForHeld(1, std::chrono::seconds(60)));
    second->Check(secondRecorder);
    // The second check waits for the lock, so it never reaches the download the first one holds.
    EXPECT_FALSE(releases->WaitForHeld(2, std::chrono::seconds(1)));
    releases->ReleaseHeld();
    EXPECT_TRUE(pump.PumpUntil([&] { return !recorder.events.empty() && !secondRecorder.events.empty(); }));
    EXPECT_EQ(Describe(recorder.events.at(0)), "ready 1.0.0.2");
    EXPECT_EQ(Describe(secondRecorder.events.at(0)), "ready 1.0.0.2");
    EXPECT_EQ(releases->FetchCalls("LauncherApp-new"), 2);
}

// Another process holding the folder's update lock (another launcher, or anyone who could open
// the lock file) delays a check or an apply by the patience at most; both then give up with a
// message and change nothing, and the UI thread never waits.
TEST_F(ExeSelfUpdaterTest, ALockHeldElsewhereEndsTheCheckAndTheApplyAfterTheirPatience) {
    const std::string running = ReadFile(own);
    Publish("1.0.0.2", Executable("1.0.0.2", "Tarnvik", "new launcher"));
    auto updater = MakeUpdater({1, 0, 0, 1}, 300ms);
    const std::string busy = "another launcher in " + PathForMessage(dir / "app") + " is updating it; this launcher tries again later.";
    {
        const LockHolder other(dir / "app");
        EXPECT_EQ(Check(*updater), "check failed: Cannot check for a launcher update: " + busy);
        EXPECT_EQ(releases->FetchCalls("LauncherApp-new"), 0);
    }
    ASSERT_EQ(Check(*updater), "ready 1.0.0.2");
    {
        const LockHolder other(dir / "app");
        EXPECT_EQ(Apply(*updater), "failed: Cannot install the launcher 1.0.0.2: " + busy);
        EXPECT_EQ(ReadFile(own), running);
        EXPECT_FALSE(restartedWith);
    }
    EXPECT_EQ(Apply(*updater), "closed");
    // Only this user may open the lock file, so nobody else can hold the update up.
    EXPECT_EQ(fs::status(UpdateLock::LockFile(dir / "app")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

// Another local user (nobody, through setpriv) who may read the launcher's folder tries to hold
// the update up: locking the folder itself is no longer the update lock, and the lock file cannot
// even be opened. The check goes ahead at once.
TEST_F(ExeSelfUpdaterTest, AnotherUserCannotHoldTheUpdateUp) {
    if (::geteuid() != 0 || std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) {
        GTEST_SKIP() << "acting as another user needs root and setpriv";
    }
    Publish("1.0.0.2", Executable("1.0.0.2", "Tarnvik", "new launcher"));
    auto updater = MakeUpdater();
    ASSERT_EQ(Check(*updater), "ready 1.0.0.2");  // the lock file exists from now on
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const std::string folder = (dir / "app").string();
    const std::string lockFile = UpdateLock::LockFile(dir / "app").string();
    Testing::ChildProcess other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                 "exec 8<'" + folder + "' && flock -x 8 && echo folder locked; "
                                 "(exec 9<'" + lockFile + "') 2>/dev/null && echo lock file opened; "
                                 "echo done; exec sleep 600"});
    std::vector<std::string> lines;
    for (auto line = other.ReadLine(30s); line && *line != "done"; line = other.ReadLine(30s)) lines.push_back(*line);
    EXPECT_THAT(lines, ::testing::ElementsAre("folder locked"));
    EXPECT_LT(TimeOf([&] { EXPECT_EQ(Check(*updater), "ready 1.0.0.2"); }), 5s);  // the patience is 10 s
}

// Closing the launcher (destroying the updater) ends a wait for the lock at once, in a check and
// in an apply, and an apply stopped so never swaps anything.
TEST_F(ExeSelfUpdaterTest, ClosingEndsAWaitForTheLockAtOnce) {
    const std::string running = ReadFile(own);
    Publish("1.0.0.2", Executable("1.0.0.2", "Tarnvik", "new launcher"));
    for (const bool apply : {false, true}) {
        auto updater = MakeUpdater();  // waits up to 10 s for the lock
        if (apply) {
            ASSERT_EQ(Check(*updater), "ready 1.0.0.2");
        }
        const LockHolder other(dir / "app");
        recorder.events.clear();
        EXPECT_LT(TimeOf([&] { apply ? updater->Apply(recorder) : updater->Check(recorder); }), kUiThreadBound);
        std::this_thread::sleep_for(200ms);  // waiting for the lock now
        EXPECT_LT(TimeOf([&] { updater.reset(); }), 5s) << (apply ? "apply" : "check");
        loop.RunDue();  // what a stopped check posted, never delivered in the launcher
        EXPECT_EQ(ReadFile(own), running);
        EXPECT_FALSE(restartedWith);
    }
    EXPECT_EQ(releases->FetchCalls("LauncherApp-new"), 1);  // the first apply's check only
}

// A release server that accepts connections and never answers: the check waits in its worker;
// the checks that follow every minute neither wait for it nor line up behind it, and closing
// ends it.
TEST_F(ExeSelfUpdaterTest, NoCallOnTheUiThreadWaitsForAServerThatNeverAnswers) {
    const Testing::FaultServer silent([](Testing::FaultConnection& connection) { connection.Stall(); });
    releases = nullptr;
    auto updater = std::make_unique<ExeSelfUpdater>(
        loop, own, OpenPublishedFiles(silent.Url() + "/", std::make_shared<CurlHttpClient>(HttpClientSettings{}, Testing::FixedEnvironment({})), {}),
        BuildVersion{1, 0, 0, 1}, [](const HeldFile&) { return std::optional<std::string>("Tarnvik"); },
        [](const fs::path&) { return std::optional<std::string>("Tarnvik"); },
        [](const HeldFile&) { return std::optional<BuildVersion>(); }, [](const fs::path&) { return false; }, [] {});
    EXPECT_LT(TimeOf([&] { updater->Check(recorder); }), kUiThreadBound);
    const auto deadline = Clock::now() + 60s;
    while (silent.Requests().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(silent.Requests().size(), 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(TimeOf([&] { updater->Check(recorder); }), kUiThreadBound);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(silent.Peers().size(), 1u);  // one check, still waiting; none lined up behind it
    EXPECT_LT(TimeOf([&] { updater.reset(); }), 10s);
    EXPECT_TRUE(recorder.events.empty());  // a stopped check posts only to the event loop
}

// A release that could not be swapped in fails the same way again during this run: it is not
// downloaded at every check; a newer release is.
TEST_F(ExeSelfUpdaterTest, AReleaseThatCannotBeSwappedInIsNotDownloadedAgainInThisRun) {
    Publish("1.0.0.2", Executable("1.0.0.2", "Tarnvik", "new launcher"));
    // Every aside name is taken by a folder that cannot be removed: the running file stays put.
    fs::create_directories(dir / "app" / "LauncherApp.old" / "busy");
    for (int i = 1; i < 100; ++i) fs::create_directories(dir / "app" / ("LauncherApp.old-" + std::to_string(i)) / "busy");
    auto updater = MakeUpdater();
    ASSERT_EQ(Check(*updater), "ready 1.0.0.2");
    const std::string failure = Apply(*updater);
    ASSERT_THAT(failure, ::testing::StartsWith("failed: Cannot move the running launcher aside: "));
    const std::string reason = failure.substr(failure.find(": ", 8) + 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Check(*updater), "check failed: The launcher 1.0.0.2 cannot be installed here (the running launcher "
                                   "cannot be moved aside: " + reason + "); it is tried again when the launcher starts next.");
    }
    EXPECT_EQ(releases->FetchCalls("LauncherApp-new"), 1);
    Publish("1.0.0.3", Executable("1.0.0.3", "Tarnvik"));
    EXPECT_EQ(Check(*updater), "ready 1.0.0.3");
    // The next start of the launcher tries 1.0.0.2 afresh.
    Publish("1.0.0.2", Executable("1.0.0.2", "Tarnvik", "new launcher"));
    auto restarted = MakeUpdater();
    EXPECT_EQ(Check(*restarted), "ready 1.0.0.2");
}

// The size a release file states is bounded before anything is downloaded.
TEST_F(ExeSelfUpdaterTest, AReleaseLargerThanALauncherMayBeIsNeverDownloaded) {
    const std::string content = Executable("1.0.0.2", "Tarnvik");
    Publish("1.0.0.2", content, "LauncherApp-new",
            "version=1.0.0.2\nfile=LauncherApp-new\nsize=1073741825\nsha256=" + std::string(64, 'a') + "\n");
    auto updater = MakeUpdater();
    EXPECT_EQ(Check(*updater), "check failed: The launcher published as 1.0.0.2 is 1073741825 bytes, more than the "
                               "1073741824 bytes a launcher may have; it is not installed.");
    EXPECT_EQ(releases->FetchCalls("LauncherApp-new"), 0);
}

}  // namespace
}  // namespace Tav::Launcher

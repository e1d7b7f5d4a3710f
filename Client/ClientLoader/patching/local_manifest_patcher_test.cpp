#include "patching/local_manifest_patcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Testing/file_links.h"
#include "Testing/noise_bytes.h"
#include "Testing/pumped_loop.h"
#include "Testing/temp_dir.h"
#include "core/text.h"
#include "formats/block_index.h"
#include "formats/input_file.h"
#include "formats/sha256.h"
#include "patching/delta_download.h"
#include "patching/folder_lock.h"
#include "patching/player_files.h"
#include "published/folder_published_files.h"
#include "published/testing/faulty_published_files.h"
#include "publisher/publisher.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::FaultyPublishedFiles;
using Testing::PumpedLoop;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;
using ::testing::HasSubstr;

using Files = std::map<std::string, std::string>;

const BuildVersion kV1{1, 0, 0, 1};
const BuildVersion kV2{1, 0, 0, 2};
// Small ranges so that one file of the build is fetched in ranges.
constexpr uint64_t kRange = 64 * 1024;

std::string Noise(std::size_t size, uint32_t seed) { return Testing::NoiseBytes(size, seed); }

std::string Text(int lines, const std::string& word) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += word + " line " + std::to_string(i % 13) + "\n";
    return text;
}

// Two builds of a dozen files: v2 changes two files, drops one, adds one, grows the large one
// (fetched in ranges) and keeps one content under two paths.
Files BuildOne() {
    return {
        {"Halvoria.exe", Noise(5000, 1)},
        {"data/a.dat", Text(200, "alpha")},
        {"data/b.dat", Noise(3000, 2)},
        {"data/c.dat", "c"},
        {"data/empty.bin", ""},
        {"data/maps/donn\xC3\xA9" "es.map", Text(100, "map")},
        {"data/old_only.dat", "dropped in v2"},
        {"data/shared1.dat", Noise(4000, 3)},
        {"data/shared2.dat", Noise(4000, 3)},
        {"large.pak", Noise(150000, 4)},
        {"readme.txt", Text(20, "readme")},
        {"sounds/s.ogg", Noise(2000, 5)},
    };
}

// v2's large.pak is v1's with a run overwritten in the middle and a tail appended, as a patch
// changes a packed archive: with block indexes published, an update fetches two ranges of it.
constexpr uint64_t kLargeChangedAt = 60000;
std::string ChangedLargePak() {
    std::string pak = Noise(150000, 4);
    pak.replace(kLargeChangedAt, 3000, Noise(3000, 15));
    return pak + Noise(50000, 14);
}

Files BuildTwo() {
    Files files = BuildOne();
    files["Halvoria.exe"] = Noise(5100, 11);
    files["data/a.dat"] = Text(210, "alpha2");
    files.erase("data/old_only.dat");
    files["data/new.dat"] = Noise(2500, 12);
    files["large.pak"] = ChangedLargePak();
    files["data/shared3.dat"] = Noise(4000, 3);
    return files;
}

// The player's own files: no manifest lists them.
const Files kPlayerFiles{{"settings.ini", "volume=3\n"}, {"screenshots/shot1.png", "picture"}};

Files WithPlayerFiles(Files build) {
    build.insert(kPlayerFiles.begin(), kPlayerFiles.end());
    return build;
}

// Every file of a folder outside ".launcher".
Files Tree(const fs::path& folder) {
    Files tree;
    std::error_code error;
    if (!fs::exists(folder, error)) return tree;
    for (const PlayerFile& file : ListRegularFiles(folder)) {
        if (!IsLauncherPath(file.utf8) && !file.link) tree[file.utf8] = ReadFile(folder / file.relative);
    }
    return tree;
}

struct Recorder : IEventSink {
    std::vector<LauncherEvent> events;
    void OnEvent(const LauncherEvent& event) override { events.push_back(event); }

    template <typename T>
    std::vector<T> All() const {
        std::vector<T> found;
        for (const LauncherEvent& event : events) {
            if (const T* e = std::get_if<T>(&event)) found.push_back(*e);
        }
        return found;
    }
    bool Finished() const { return !All<Events::PatchSucceeded>().empty() || !All<Events::PatchFailed>().empty(); }
    std::string Failure() const {
        const auto failed = All<Events::PatchFailed>();
        return failed.empty() ? std::string() : failed.back().message;
    }
};

// Passes every call on to `inner`; the wrappers below change what they are for.
class ForwardingPublishedFiles : public IPublishedFiles {
public:
    explicit ForwardingPublishedFiles(std::shared_ptr<IPublishedFiles> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] std::string Location() const override { return inner_->Location(); }
    [[nodiscard]] PublishedText ReadText(std::string_view name, std::stop_token stop) override {
        return inner_->ReadText(name, stop);
    }
    [[nodiscard]] bool SupportsRanges() const override { return inner_->SupportsRanges(); }
    [[nodiscard]] FetchResult Fetch(std::string_view name, const fs::path& destination, uint64_t size,
                                    std::stop_token stop, const FetchProgress& progress) override {
        return inner_->Fetch(name, destination, size, stop, progress);
    }
    [[nodiscard]] FetchResult FetchRange(std::string_view name, const fs::path& destination, uint64_t offset,
                                         uint64_t length, std::stop_token stop,
                                         const FetchProgress& progress) override {
        return inner_->FetchRange(name, destination, offset, length, stop, progress);
    }

protected:
    std::shared_ptr<IPublishedFiles> inner_;
};

// Calls the hook before every fetch, so that downloads count as disk changes too.
class SteppedPublishedFiles final : public ForwardingPublishedFiles {
public:
    SteppedPublishedFiles(std::shared_ptr<IPublishedFiles> inner, std::function<void(std::string_view)> onFetch)
        : ForwardingPublishedFiles(std::move(inner)), onFetch_(std::move(onFetch)) {}
    FetchResult Fetch(std::string_view name, const fs::path& destination, uint64_t size, std::stop_token stop,
                      const FetchProgress& progress) override {
        onFetch_("fetch");
        return inner_->Fetch(name, destination, size, stop, progress);
    }
    FetchResult FetchRange(std::string_view name, const fs::path& destination, uint64_t offset, uint64_t length,
                           std::stop_token stop, const FetchProgress& progress) override {
        onFetch_("fetch range");
        return inner_->FetchRange(name, destination, offset, length, stop, progress);
    }

private:
    std::function<void(std::string_view)> onFetch_;
};

struct SimulatedCrash {};

class PatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        Publish(BuildOne(), kV1, std::nullopt);
        Publish(BuildTwo(), kV2, CopyKind::zipped);
        game = NormalGameFolder(root / "Games" / "Halvoria");
    }

    void Publish(const Files& files, const BuildVersion& version, std::optional<CopyKind> copies) {
        const fs::path build = root / ("build-" + ToString(version));
        for (const auto& [path, content] : files) WriteFile(build / PathFromUtf8(path), content);
        PublishOptions options;
        options.build_folder = build;
        options.publish_location = root / "publish";
        options.version = version;
        options.copies = copies;
        options.threads = 1;
        options.block_index_min_size = indexMinSize;
        (void)PublishBuild(options);
    }

    PatcherSetup Setup(std::shared_ptr<IPublishedFiles> published = nullptr) {
        PatcherSetup setup;
        setup.loop = &loop;
        setup.published = published ? published : std::make_shared<FolderPublishedFiles>(root / "publish");
        setup.game = game;
        setup.renamePolicy = RenamePolicy{50, 1, {}};
        setup.mostConnections = 1;
        setup.rangePolicy = RangePolicy{kRange};
        // syncfs writes out the whole disk, which other processes keep busy; the real flush has
        // its own tests, and a power cut is not simulated here.
        setup.flush = [](const fs::path&) { return std::error_code(); };
        return setup;
    }

    // One operation on this thread; the events it posted are delivered before returning.
    Recorder Run(const PatcherSetup& setup, const BuildVersion& target, bool repair = false,
                 std::stop_token stop = {}) {
        Recorder recorder;
        RunPatchOperation(setup, stop, target, recorder, repair);
        loop.RunDue();
        return recorder;
    }

    void InstallV1WithPlayerFiles() {
        const Recorder first = Run(Setup(), kV1);
        ASSERT_EQ(first.Failure(), "");
        for (const auto& [path, content] : kPlayerFiles) WriteFile(game / path, content);
    }

    bool Sibling(std::string_view suffix) const { return fs::exists(SiblingFolder(game, suffix)); }

    void ExpectInstalled(const Files& expected, const BuildVersion& version) {
        EXPECT_EQ(Tree(game), expected);
        EXPECT_EQ(ReadInstalledVersion(game), version);
        EXPECT_FALSE(Sibling(kStagingSuffix));
        EXPECT_FALSE(Sibling(kOldSuffix));
        EXPECT_FALSE(Sibling(kDownloadSuffix));
    }

    std::string Statistics() const { return ReadFile(game / ".launcher" / "last_patch.txt"); }

    TempDir root;
    EventLoop loop;
    fs::path game;
    // Files of at least this size are published with a block index.
    uint64_t indexMinSize = kBlockIndexMinFileSize;
};

TEST_F(PatcherTest, UpdatesLinkingUnchangedFilesAndKeepingThePlayersOwn) {
    InstallV1WithPlayerFiles();
    const Recorder recorder = Run(Setup(), kV2);
    ASSERT_EQ(recorder.Failure(), "");
    EXPECT_EQ(recorder.All<Events::PatchSucceeded>().at(0).installedVersion, kV2);
    // The file of v1 only is gone; the player's files came along.
    ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
    const std::string statistics = Statistics();
    EXPECT_THAT(statistics, HasSubstr("\ncopied_files=5\n"));
    EXPECT_THAT(statistics, HasSubstr("\nlinked_files=8\n"));
    EXPECT_THAT(statistics, HasSubstr("\nkept_files=2\n"));
    EXPECT_THAT(statistics, ::testing::StartsWith("target=1.0.0.2\n"));

    // Progress: the download phase only, its last event complete.
    const auto progress = recorder.All<Events::PatchProgress>();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().doneBytes, 0u);
    EXPECT_EQ(progress.back().doneBytes, progress.back().totalBytes);
    for (const auto& event : progress) EXPECT_FALSE(event.verifying);
}

TEST_F(PatcherTest, AnUpToDateGameIsRelinkedAndSwappedWithoutFetching) {
    InstallV1WithPlayerFiles();
    const Recorder recorder = Run(Setup(), kV1);
    ASSERT_EQ(recorder.Failure(), "");
    EXPECT_THAT(Statistics(), HasSubstr("\ncopied_files=0\n"));
    ExpectInstalled(WithPlayerFiles(BuildOne()), kV1);
}

TEST_F(PatcherTest, TrustsInstalledFilesBySizeAndRepairFindsTheRest) {
    InstallV1WithPlayerFiles();
    // Same size, wrong content: an update trusts it. Other size: fetched again.
    std::string damaged = BuildOne().at("data/b.dat");
    damaged[10] = static_cast<char>(~damaged[10]);
    WriteFile(game / "data/b.dat", damaged);
    WriteFile(game / "readme.txt", "short");
    fs::remove(game / "sounds/s.ogg");
    Recorder recorder = Run(Setup(), kV1);
    ASSERT_EQ(recorder.Failure(), "");
    EXPECT_EQ(ReadFile(game / "data/b.dat"), damaged);
    EXPECT_EQ(ReadFile(game / "readme.txt"), BuildOne().at("readme.txt"));
    EXPECT_THAT(Statistics(), HasSubstr("\ncopied_files=2\n"));

    fs::remove(game / "sounds/s.ogg");
    recorder = Run(Setup(), kV1, true);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(WithPlayerFiles(BuildOne()), kV1);
    EXPECT_THAT(Statistics(), ::testing::EndsWith("verified_files=12\nrepaired_file=data/b.dat\n"
                                                  "repaired_file=sounds/s.ogg\n"));
    // The verification reports first, flagged, and reaches its total; the downloads follow.
    const auto progress = recorder.All<Events::PatchProgress>();
    ASSERT_GE(progress.size(), 4u);
    EXPECT_TRUE(progress.front().verifying);
    std::size_t i = 0;
    while (i < progress.size() && progress[i].verifying) ++i;
    ASSERT_GT(i, 1u);
    EXPECT_EQ(progress[i - 1].doneBytes, progress[i - 1].totalBytes);
    for (; i < progress.size(); ++i) EXPECT_FALSE(progress[i].verifying);

    // An intact game: nothing fetched, no repaired file.
    recorder = Run(Setup(), kV1, true);
    ASSERT_EQ(recorder.Failure(), "");
    EXPECT_THAT(Statistics(), HasSubstr("\ncopied_files=0\n"));
    EXPECT_THAT(Statistics(), ::testing::EndsWith("verified_files=12\n"));
}

TEST_F(PatcherTest, PublishedTextsThatFailOrAreDamagedEndWithTheirMessage) {
    const fs::path v2 = root / "publish" / "1.0.0.2";
    const std::string location = FolderPublishedFiles(root / "publish").Location();
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string message;
    };
    const std::string manifest = ReadFile(v2 / "manifest.txt");
    const std::string zipped = ReadFile(v2 / "zipped.txt");
    const Case cases[] = {
        {"manifest missing", [&] { fs::remove(v2 / "manifest.txt"); }, "Cannot update to 1.0.0.2: "},
        {"manifest damaged", [&] { WriteFile(v2 / "manifest.txt", "tav-manifest 1\nnonsense\n"); },
         "The manifest of version 1.0.0.2 at " + location + " is damaged."},
        {"manifest lists the launcher's folder",
         [&] {
             WriteFile(v2 / "manifest.txt",
                       WriteManifest({ManifestEntry{".Launcher/version.txt", 1, std::string(64, 'a')}}));
         },
         "The manifest of version 1.0.0.2 at " + location + " is damaged."},
        // Installable only in name: the build record's folder taken by a file, a file with paths
        // beneath it, sizes no file system holds (one near 2^64, and a sum that wraps).
        {"manifest lists a file named like the launcher's folder",
         [&] { WriteFile(v2 / "manifest.txt", WriteManifest({ManifestEntry{".LAUNCHER", 1, std::string(64, 'a')}})); },
         "The manifest of version 1.0.0.2 at " + location + " is damaged."},
        {"manifest lists a file and a path beneath it",
         [&] {
             WriteFile(v2 / "manifest.txt", WriteManifest({ManifestEntry{"Data", 1, std::string(64, 'a')},
                                                           ManifestEntry{"data/x", 1, std::string(64, 'a')}}));
         },
         "The manifest of version 1.0.0.2 at " + location + " is damaged."},
        {"manifest lists a file of nearly 2^64 bytes",
         [&] {
             WriteFile(v2 / "manifest.txt", WriteManifest({ManifestEntry{"big.pak", UINT64_MAX - 1, std::string(64, 'a')}}));
         },
         "The manifest of version 1.0.0.2 at " + location + " is damaged."},
        {"manifest sizes that wrap when summed",
         [&] {
             WriteFile(v2 / "manifest.txt",
                       WriteManifest({ManifestEntry{"a.pak", uint64_t{1} << 63, std::string(64, 'a')},
                                      ManifestEntry{"b.pak", uint64_t{1} << 63, std::string(64, 'b')}}));
         },
         "The manifest of version 1.0.0.2 at " + location + " is damaged."},
        {"zipped index with a copy of nearly 2^64 bytes",
         [&] {
             WriteFile(v2 / "zipped.txt", WriteCopyIndex(CopyKind::zipped, {ManifestEntry{"large.pak", UINT64_MAX,
                                                                                          std::string(64, 'a')}}));
         },
         "The zipped.txt of version 1.0.0.2 at " + location + " is damaged."},
        {"zipped index damaged (a packed one is not read)",
         [&] {
             WriteFile(v2 / "zipped.txt", "tav-zipped 1\nbroken\n");
             WriteFile(v2 / "packed.txt", "tav-packed 1\n");
         },
         "The zipped.txt of version 1.0.0.2 at " + location + " is damaged."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(v2 / "manifest.txt", manifest);
        WriteFile(v2 / "zipped.txt", zipped);
        fs::remove(v2 / "packed.txt");
        c.damage();
        const Recorder recorder = Run(Setup(), kV2);
        EXPECT_EQ(recorder.Failure().substr(0, c.message.size()), c.message);
        EXPECT_FALSE(fs::exists(game));
    }
}

// Before the first write an operation weighs what it will write against the free space: short of
// it, the installation or update fails with one sentence and leaves every folder as it was, and
// the same operation runs once there is room. Space that cannot be told stops nothing.
TEST_F(PatcherTest, AFileSystemShortOfSpaceStartsNothing) {
    std::optional<VolumeSpace> space = VolumeSpace{10, "/games"};
    std::vector<fs::path> asked;
    PatcherSetup setup = Setup();
    setup.space = [&](const fs::path& folder) {
        asked.push_back(folder);
        return space;
    };
    const auto workingFolders = [&] {
        return fs::exists(SiblingFolder(game, kStagingSuffix)) || fs::exists(SiblingFolder(game, kDownloadSuffix));
    };
    const std::string ending = " on /games, but only 0 MB are free. Free some space and press Retry.";

    const Recorder install = Run(setup, kV1);
    EXPECT_THAT(install.Failure(), testing::StartsWith("The installation needs 1 MB"));
    EXPECT_THAT(install.Failure(), testing::EndsWith(ending));
    EXPECT_EQ(asked, std::vector<fs::path>{game});
    EXPECT_FALSE(fs::exists(game));
    EXPECT_FALSE(workingFolders());

    space->available = UINT64_MAX;
    ASSERT_EQ(Run(setup, kV1).Failure(), "");
    for (const auto& [path, content] : kPlayerFiles) WriteFile(game / path, content);

    space->available = 10;
    const Recorder update = Run(setup, kV2);
    EXPECT_THAT(update.Failure(), testing::StartsWith("The update needs 1 MB"));
    EXPECT_THAT(update.Failure(), testing::EndsWith(ending));
    EXPECT_EQ(Tree(game), WithPlayerFiles(BuildOne()));
    EXPECT_FALSE(workingFolders());

    space.reset();
    EXPECT_EQ(Run(setup, kV2).Failure(), "");
    EXPECT_EQ(ReadInstalledVersion(game), kV2);
}

TEST_F(PatcherTest, AForeignFolderBesideTheGameStopsTheUpdateAndIsNeverTouched) {
    InstallV1WithPlayerFiles();
    for (const std::string_view suffix : {kStagingSuffix, kOldSuffix, kDownloadSuffix}) {
        SCOPED_TRACE(suffix);
        const fs::path foreign = SiblingFolder(game, suffix);
        WriteFile(foreign / "family photos" / "1.jpg", "precious");
        const Recorder recorder = Run(Setup(), kV2);
        EXPECT_EQ(recorder.Failure(), "The folder " + PathForMessage(foreign) +
                                          " beside the game is not the launcher's, so it cannot update the game. "
                                          "Move or rename that folder.");
        EXPECT_EQ(Tree(foreign), (Files{{"family photos/1.jpg", "precious"}}));
        EXPECT_EQ(Tree(game), WithPlayerFiles(BuildOne()));
        fs::rename(foreign, root / "moved away");
        fs::remove_all(root / "moved away");
    }
}

// A file, or a link (a symbolic link or a junction, even one to a folder of the launcher's), where
// a working folder should be is not the launcher's: it is named, never followed, never removed.
TEST_F(PatcherTest, AFileOrALinkWhereAWorkingFolderShouldBeStopsTheUpdate) {
    InstallV1WithPlayerFiles();
    WriteFile(root / "elsewhere" / ".launcher" / "mine", "precious");
    const fs::path elsewhere = root / "elsewhere";
    std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> plants = {
        {"file", [](const fs::path& at) { WriteFile(at, "a file"); }},
    };
    const std::string noLinks = Testing::WhyLinksCannotBeMade(root.path());
    if (noLinks.empty()) {
        plants.emplace_back("link", [&](const fs::path& at) { Testing::MakeFolderLink(elsewhere, at); });
        plants.emplace_back("junction", [&](const fs::path& at) { Testing::MakeJunction(elsewhere, at); });
    }
    for (const std::string_view suffix : {kStagingSuffix, kOldSuffix, kDownloadSuffix}) {
        for (const auto& [kind, plant] : plants) {
            SCOPED_TRACE(std::string(suffix) + " " + kind);
            const fs::path working = SiblingFolder(game, suffix);
            plant(working);
            const Recorder recorder = Run(Setup(), kV2);
            EXPECT_EQ(recorder.Failure(), "The folder " + PathForMessage(working) +
                                              " beside the game is not the launcher's, so it cannot update the game. "
                                              "Move or rename that folder.");
            EXPECT_TRUE(fs::exists(fs::symlink_status(working)));
            EXPECT_EQ(ReadFile(elsewhere / ".launcher" / "mine"), "precious");
            EXPECT_EQ(Tree(game), WithPlayerFiles(BuildOne()));
            fs::remove(working);
        }
    }
    if (!noLinks.empty()) GTEST_SKIP() << "the links were not tried: " << noLinks;
}

// Players move a game to another disk and leave a link behind: the game is updated where it
// really is, with its working folders beside it there, and the link stays a link.
TEST_F(PatcherTest, AGameFolderThatIsALinkIsUpdatedWhereItReallyIs) {
    if (const std::string why = Testing::WhyLinksCannotBeMade(root.path()); !why.empty()) GTEST_SKIP() << why;
    InstallV1WithPlayerFiles();
    const fs::path real = root / "Other disk" / "Halvoria";
    fs::create_directories(real.parent_path());
    fs::rename(game, real);
    Testing::MakeFolderLink(real, game);
    PatcherSetup setup = Setup();
    setup.game = NormalGameFolder(game);
    EXPECT_EQ(setup.game, fs::canonical(real));
    const Recorder recorder = Run(setup, kV2);
    ASSERT_EQ(recorder.Failure(), "");
    EXPECT_TRUE(Testing::IsLink(game));
    EXPECT_EQ(Testing::LinkTarget(game), real);
    EXPECT_EQ(Tree(real), WithPlayerFiles(BuildTwo()));
    EXPECT_EQ(ReadInstalledVersion(real), kV2);
    for (const std::string_view suffix : {kStagingSuffix, kOldSuffix, kDownloadSuffix}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(SiblingFolder(game, suffix)))) << suffix;
        EXPECT_FALSE(fs::exists(SiblingFolder(real, suffix))) << suffix;
    }
}

// A player's links (saves kept on another disk) travel with every update as links; one where the
// new build has a folder is left out with a note, and nothing is written through it.
TEST_F(PatcherTest, ThePlayersLinksAreCarriedAsLinksAndNeverWrittenThrough) {
    if (const std::string why = Testing::WhyLinksCannotBeMade(root.path()); !why.empty()) GTEST_SKIP() << why;
    InstallV1WithPlayerFiles();
    WriteFile(root / "saves" / "slot1.sav", "progress");
    WriteFile(root / "my sounds" / "mine.ogg", "mine");
    Testing::MakeFolderLink(root / "saves", game / "Saves");
    Testing::MakeFileLink("settings.ini", game / "settings link.ini");
    Testing::MakeFileLink(root / "nowhere", game / "dangling");
    fs::remove_all(game / "sounds");
    Testing::MakeFolderLink(root / "my sounds", game / "sounds");
    std::vector<std::string> notes;
    PatcherSetup setup = Setup();
    setup.onNote = [&](std::string_view note) { notes.emplace_back(note); };
    const Recorder recorder = Run(setup, kV2);
    ASSERT_EQ(recorder.Failure(), "");
    EXPECT_EQ(Testing::LinkTarget(game / "Saves"), root / "saves");
    EXPECT_EQ(Testing::LinkTarget(game / "settings link.ini"), "settings.ini");
    EXPECT_EQ(Testing::LinkTarget(game / "dangling"), root / "nowhere");
    EXPECT_EQ(ReadFile(root / "saves" / "slot1.sav"), "progress");
    // The build's own folder took the place of the link; the link's target is untouched.
    EXPECT_FALSE(Testing::IsLink(game / "sounds"));
    EXPECT_EQ(ReadFile(game / "sounds" / "s.ogg"), BuildTwo().at("sounds/s.ogg"));
    EXPECT_EQ(Tree(root / "my sounds"), (Files{{"mine.ogg", "mine"}}));
    EXPECT_EQ(notes, (std::vector<std::string>{"The link " + PathForMessage(game / "sounds") +
                                               " was left out of the updated game: the new build has a folder "
                                               "of that name."}));
}

// A player who moved the saves to another drive and left a junction (on Linux a link) in their
// place keeps them through updates and a repair: the junction is carried as a junction, and the
// removal of the previous build removes it, never what it points to.
TEST_F(PatcherTest, AJunctionToThePlayersSavesIsCarriedAndItsTargetKept) {
    if (const std::string why = Testing::WhyLinksCannotBeMade(root.path()); !why.empty()) GTEST_SKIP() << why;
    InstallV1WithPlayerFiles();
    const fs::path moved = root / "Other drive" / "saved";
    WriteFile(moved / "slot1.sav", "progress");
    WriteFile(moved / "profiles" / "me.ini", "name=me");
    Testing::MakeJunction(moved, game / "saved");
    const Files saves{{"profiles/me.ini", "name=me"}, {"slot1.sav", "progress"}};
    ASSERT_EQ(Run(Setup(), kV2).Failure(), "");
    ASSERT_EQ(Run(Setup(), kV1).Failure(), "");
    ASSERT_EQ(Run(Setup(), kV1, true).Failure(), "");
    EXPECT_TRUE(Testing::IsLink(game / "saved"));
    EXPECT_EQ(Testing::LinkTarget(game / "saved"), moved);
    EXPECT_EQ(Tree(moved), saves);
    EXPECT_EQ(Tree(game), WithPlayerFiles(BuildOne()));
    for (const std::string_view suffix : {kStagingSuffix, kOldSuffix, kDownloadSuffix}) {
        EXPECT_FALSE(Sibling(suffix)) << suffix;
    }
}

// One operation per game folder: while another holder has the lock, an update fails at once with
// one sentence naming the folder, and touches nothing.
TEST_F(PatcherTest, AnUpdateWhileAnotherHoldsTheGameFolderFailsAtOnceAndTouchesNothing) {
    InstallV1WithPlayerFiles();
    {
        const GameFolderLock other(game);
        const Recorder recorder = Run(Setup(), kV2);
        EXPECT_EQ(recorder.Failure(),
                  "Another launcher is updating " + PathForMessage(game) + "; close it and try again.");
        EXPECT_FALSE(Sibling(kStagingSuffix));
        EXPECT_FALSE(Sibling(kDownloadSuffix));
        EXPECT_EQ(ReadInstalledVersion(game), kV1);
    }
    const Recorder recorder = Run(Setup(), kV2);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
}

// Packed builds: the patcher reads packed.txt when no zipped.txt exists and fetches the copies.
TEST_F(PatcherTest, AnUpdateFromAPackedBuildFetchesThePackedCopies) {
    InstallV1WithPlayerFiles();
    const BuildVersion v3{1, 0, 0, 3};
    Files three = BuildTwo();
    three["data/a.dat"] = Text(300, "alpha3");
    three["readme.txt"] = Text(40, "readme3");
    Publish(three, v3, CopyKind::packed);
    auto counting = std::make_shared<FaultyPublishedFiles>(std::make_shared<FolderPublishedFiles>(root / "publish"));
    const Recorder recorder = Run(Setup(counting), v3);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(WithPlayerFiles(three), v3);
    EXPECT_EQ(counting->FetchCalls("1.0.0.3/packed/data/a.dat.xpress"), 1);
    EXPECT_EQ(counting->FetchCalls("1.0.0.3/packed/readme.txt.xpress"), 1);
    EXPECT_EQ(counting->FetchCalls("1.0.0.3/files/data/a.dat"), 0);
    EXPECT_EQ(counting->FetchCalls("1.0.0.3/files/readme.txt"), 0);
    EXPECT_THAT(Statistics(), ::testing::Not(HasSubstr("\npacked_files=0\n")));
}

TEST_F(PatcherTest, StaleAndLinkedPartsAreRemovedFromTheDownloadFolder) {
    InstallV1WithPlayerFiles();
    const fs::path download = SiblingFolder(game, kDownloadSuffix);
    // A stale part of a content nobody needs, and a part of a needed content that a build folder
    // still links (writing to it would change that build).
    const Files two = BuildTwo();
    const std::string neededDigest = Sha256Digest(two.at("data/new.dat"));
    WriteFile(download / ".launcher" / "keep", "");
    WriteFile(download / (std::string(64, 'f') + ".part"), "stale");
    WriteFile(root / "elsewhere.dat", "linked part");
    fs::create_hard_link(root / "elsewhere.dat", download / (neededDigest + ".part"));
    const Recorder recorder = Run(Setup(), kV2);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(WithPlayerFiles(two), kV2);
    EXPECT_EQ(ReadFile(root / "elsewhere.dat"), "linked part");
}

// ---------------------------------------------------------------------------------------------
// Delta updates: with block indexes published, a changed file is assembled from what the installed
// file holds and ranges of the published one.

// Small enough that large.pak (150000 bytes in v1, 200000 in v2) gets an index, and nothing else.
constexpr uint64_t kDeltaIndexMinSize = 100000;
const std::string kLargeName = "1.0.0.2/files/large.pak";
// The 4 KiB blocks of v2's large.pak that v1's lacks: the two around the overwritten run
// (57344 to 65536) and every block from the one holding v1's end (147456) to the end.
constexpr uint64_t kLargeDeltaBytes = (65536 - 57344) + (200000 - 147456);

class DeltaTest : public PatcherTest {
protected:
    DeltaTest() { indexMinSize = kDeltaIndexMinSize; }

    // A setup whose notes are kept in `notes`, over a counting source.
    PatcherSetup NotingSetup(std::shared_ptr<FaultyPublishedFiles> counting) {
        PatcherSetup setup = Setup(std::move(counting));
        setup.onNote = [this](std::string_view note) { notes.emplace_back(note); };
        return setup;
    }

    std::shared_ptr<FaultyPublishedFiles> Counting() {
        return std::make_shared<FaultyPublishedFiles>(std::make_shared<FolderPublishedFiles>(root / "publish"));
    }

    // Installs kV3, v1 with a huge.pak of one range, and publishes kV4, where four ranges' worth
    // follows it: an update to kV4 copies one piece and fetches four (three of the range size, and
    // 10000 bytes). With `firstBlockChanged`, kV4's first 4 KiB differ too, so its first piece
    // is a fifth one fetched. Returns kV4's files.
    Files InstallHugeAndPublishItsGrowth(bool firstBlockChanged = false) {
        Files three = BuildOne();
        three["huge.pak"] = Noise(65536, 31);
        Files four = three;
        four["huge.pak"] = Noise(65536, 31) + Noise(3 * kRange + 10000, 32);
        if (firstBlockChanged) four["huge.pak"].replace(0, 4096, Noise(4096, 33));
        Publish(three, kV3, std::nullopt);
        Publish(four, kV4, std::nullopt);
        EXPECT_EQ(Run(Setup(), kV3).Failure(), "");
        return four;
    }

    const BuildVersion kV3{1, 0, 0, 3};
    const BuildVersion kV4{1, 0, 0, 4};
    const std::string kHugeName = "1.0.0.4/files/huge.pak";
    static constexpr uint64_t kHugeFetchBytes = 3 * kRange + 10000;
    std::vector<std::string> notes;
};

TEST_F(DeltaTest, AChangedFileFetchesOnlyWhatTheInstalledOneLacksAndRepairUsesItToo) {
    InstallV1WithPlayerFiles();
    auto counting = Counting();
    Recorder recorder = Run(NotingSetup(counting), kV2);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
    EXPECT_EQ(counting->BytesDelivered(kLargeName), kLargeDeltaBytes);
    EXPECT_EQ(counting->FetchCalls(kLargeName), 0);
    EXPECT_EQ(counting->RangeCalls(kLargeName), 2);  // neighbouring blocks merged into one range
    // Of the fine index, its header and the records under the 64 KiB regions the coarse index did
    // not find: blocks 0 to 15 and 32 to 48 of 49, in one range each.
    const std::string fineName = "1.0.0.2/blocks/large.pak.blocks";
    EXPECT_EQ(counting->BytesDelivered(fineName), kMaxBlockIndexHeader + (16 + 17) * 12);
    EXPECT_LT(counting->BytesDelivered(fineName), fs::file_size(root / "publish" / fineName));
    EXPECT_EQ(counting->RangeCalls(fineName), 3);
    EXPECT_THAT(notes, ::testing::IsEmpty());
    // Comparing the installed large.pak is a pass of its own before the downloads, from 0 to
    // full: the file read once for the coarse level and once for the fine one. The download's bar
    // then counts large.pak whole, its copied pieces too, and ends full.
    auto progress = recorder.All<Events::PatchProgress>();
    const auto download = std::find_if(progress.begin(), progress.end(), [](const auto& e) { return !e.comparing; });
    ASSERT_NE(download, progress.begin());
    ASSERT_NE(download, progress.end());
    EXPECT_EQ(progress.front().doneBytes, 0u);
    EXPECT_EQ(progress.front().totalBytes, 2 * BuildOne().at("large.pak").size());
    EXPECT_EQ(std::prev(download)->doneBytes, std::prev(download)->totalBytes);
    EXPECT_TRUE(std::none_of(download, progress.end(), [](const auto& e) { return e.comparing; }));
    EXPECT_EQ(download->doneBytes, 0u);
    EXPECT_GE(download->totalBytes, 200000u);
    EXPECT_EQ(progress.back().doneBytes, progress.back().totalBytes);

    // A repair of a damaged large.pak fetches the damaged block only.
    std::string damaged = BuildTwo().at("large.pak");
    damaged[100000] = static_cast<char>(~damaged[100000]);
    WriteFile(game / "large.pak", damaged);
    counting = Counting();
    recorder = Run(NotingSetup(counting), kV2, true);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
    EXPECT_EQ(counting->BytesDelivered(kLargeName), 4096u);
    EXPECT_EQ(counting->FetchCalls(kLargeName), 0);
    progress = recorder.All<Events::PatchProgress>();
    EXPECT_EQ(progress.back().doneBytes, progress.back().totalBytes);
}

// A file of more blocks than one matching pass looks for is matched in several passes, each for
// what the earlier ones did not find: it fetches what a single pass would. A fine index too large
// for one pass and without a coarse level is read by the ranges of each pass's records, never whole.
TEST_F(DeltaTest, BlocksBeyondOnePassAreMatchedInSeveralAndFetchTheSame) {
    InstallV1WithPlayerFiles();
    const fs::path v2 = root / "publish" / "1.0.0.2";
    const std::string fineName = "1.0.0.2/blocks/large.pak.blocks";
    for (const bool coarseLevel : {true, false}) {
        SCOPED_TRACE(coarseLevel ? "with the coarse level" : "the fine index alone");
        if (!coarseLevel) {
            ASSERT_EQ(Run(Setup(), kV1).Failure(), "");
            fs::remove(v2 / "coarse-blocks.txt");
        }
        auto counting = Counting();
        PatcherSetup setup = NotingSetup(counting);
        setup.matchBatchBlocks = 3;  // the coarse level's 4 blocks in two passes, the fine ones in many
        const Recorder recorder = Run(setup, kV2);
        ASSERT_EQ(recorder.Failure(), "");
        ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
        EXPECT_EQ(counting->BytesDelivered(kLargeName), kLargeDeltaBytes);
        EXPECT_EQ(counting->FetchCalls(kLargeName), 0);
        EXPECT_EQ(counting->FetchCalls(fineName), 0);
        EXPECT_GT(counting->RangeCalls(fineName), coarseLevel ? 3 : 17);
        EXPECT_THAT(notes, ::testing::IsEmpty());
    }
}

// Two changed blocks with a short unchanged run between them are fetched as one range, the run
// with them: a request saved is worth more than 4 KiB.
TEST_F(DeltaTest, AShortUnchangedRunBetweenTwoChangesIsFetchedWithThem) {
    InstallV1WithPlayerFiles();
    ASSERT_EQ(Run(Setup(), kV2).Failure(), "");
    const BuildVersion v3{1, 0, 0, 3};
    Files three = BuildTwo();
    std::string& large = three["large.pak"];
    large[2 * 4096 + 10] = static_cast<char>(~large[2 * 4096 + 10]);  // block 2
    large[4 * 4096 + 10] = static_cast<char>(~large[4 * 4096 + 10]);  // block 4; block 3 unchanged
    Publish(three, v3, std::nullopt);
    auto counting = Counting();
    const Recorder recorder = Run(NotingSetup(counting), v3);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(WithPlayerFiles(three), v3);
    const std::string name = "1.0.0.3/files/large.pak";
    EXPECT_EQ(counting->RangeCalls(name), 1);
    EXPECT_EQ(counting->BytesDelivered(name), 3u * 4096);
    EXPECT_EQ(counting->FetchCalls(name), 0);
    EXPECT_THAT(notes, ::testing::IsEmpty());
}

TEST_F(DeltaTest, AnUnusableDeltaFetchesTheWholeFileWithOneNote) {
    const fs::path v2 = root / "publish" / "1.0.0.2";
    const fs::path index = v2 / "blocks" / "large.pak.blocks";
    const fs::path coarse = v2 / "coarse-blocks" / "large.pak.blocks";
    // Replaces the fine index and its line in blocks.txt.
    const auto replaceIndex = [&](const std::string& bytes) {
        WriteFile(index, bytes);
        WriteFile(v2 / "blocks.txt", WriteBlockList({ManifestEntry{"large.pak", bytes.size(), Sha256Digest(bytes)}}));
    };
    // An index of v2's large.pak in other blocks than the publisher's.
    const auto indexIn = [&](uint32_t blockSize) {
        InputFile in(v2 / "files" / "large.pak");
        std::string bytes;
        MakeBlockIndex(in, "large.pak", Sha256Digest(BuildTwo().at("large.pak")), blockSize, kDefaultStrongSize,
                       [&bytes](std::string_view part) { bytes += part; });
        return bytes;
    };
    struct Case {
        const char* name;
        std::function<void(FaultyPublishedFiles&)> damage;
        std::string note;  // empty: none expected
    };
    const Case cases[] = {
        {"coarse index does not match its list line",
         [&](FaultyPublishedFiles&) {
             std::string bytes = ReadFile(coarse);
             bytes.back() = static_cast<char>(~bytes.back());
             WriteFile(coarse, bytes);
         },
         "Fetching large.pak whole: its coarse block index does not match coarse-blocks.txt."},
        {"coarse index damaged, its list line too",
         [&](FaultyPublishedFiles&) {
             std::string bytes = ReadFile(coarse);
             bytes[0] = 'X';
             WriteFile(coarse, bytes);
             WriteFile(v2 / "coarse-blocks.txt",
                       WriteBlockList({ManifestEntry{"large.pak", bytes.size(), Sha256Digest(bytes)}},
                                      kCoarseListHeader));
         },
         "Fetching large.pak whole: its coarse block index is damaged."},
        // Sizes and geometry other than the publisher's are refused before anything is fetched
        // or allocated for them.
        {"coarse index cut short, its list line too",
         [&](FaultyPublishedFiles&) {
             const std::string bytes = ReadFile(coarse).substr(0, 100);
             WriteFile(coarse, bytes);
             WriteFile(v2 / "coarse-blocks.txt",
                       WriteBlockList({ManifestEntry{"large.pak", bytes.size(), Sha256Digest(bytes)}},
                                      kCoarseListHeader));
         },
         "Fetching large.pak whole: its coarse block index does not match coarse-blocks.txt."},
        {"coarse index in 4 KiB blocks, its list line too",
         [&](FaultyPublishedFiles&) {
             const std::string bytes = indexIn(kDefaultBlockSize);
             WriteFile(coarse, bytes);
             WriteFile(v2 / "coarse-blocks.txt",
                       WriteBlockList({ManifestEntry{"large.pak", bytes.size(), Sha256Digest(bytes)}},
                                      kCoarseListHeader));
         },
         "Fetching large.pak whole: its coarse block index does not match coarse-blocks.txt."},
        {"fine index in 64-byte blocks, its list line too",
         [&](FaultyPublishedFiles&) { replaceIndex(indexIn(64)); },
         "Fetching large.pak whole: its block index does not match blocks.txt."},
        // The fine index is fetched in ranges: its header and its size are what can be checked.
        {"fine index header damaged, its list line too",
         [&](FaultyPublishedFiles&) { replaceIndex("tav-block-index 9" + ReadFile(index).substr(17)); },
         "Fetching large.pak whole: its block index is damaged."},
        {"fine index records fewer than its header says, its list line too",
         [&](FaultyPublishedFiles&) { replaceIndex(ReadFile(index).substr(0, 300)); },
         "Fetching large.pak whole: its block index does not match blocks.txt."},
        {"fine index of another content",
         [&](FaultyPublishedFiles&) {
             std::string bytes = ReadFile(index);
             bytes[18] = bytes[18] == '0' ? '1' : '0';  // the first digit of the digest
             replaceIndex(bytes);
         },
         "Fetching large.pak whole: its block index describes another content."},
        {"list of coarse indexes damaged",
         [&](FaultyPublishedFiles&) { WriteFile(v2 / "coarse-blocks.txt", "tav-coarse-blocks 1\nx\n"); },
         "Fetching changed files whole: the list of coarse block indexes of version 1.0.0.2 is damaged."},
        // One note for the whole update: the list names no file any more.
        {"list of indexes damaged", [&](FaultyPublishedFiles&) { WriteFile(v2 / "blocks.txt", "tav-blocks 1\nx\n"); },
         "Fetching changed files whole: the list of block indexes of version 1.0.0.2 is damaged."},
        {"server answers a range with the whole file",
         [&](FaultyPublishedFiles& source) { source.RefuseRanges(kLargeName); },
         "Fetching large.pak whole: the download server answered a byte range with the whole file."},
        {"assembled file wrong", [&](FaultyPublishedFiles& source) { source.CorruptOnce(kLargeName); },
         "Fetching large.pak whole: the assembled file does not match its manifest digest."},
        // A version without indexes is no failure for a file this small: nothing to note.
        {"no list of indexes", [&](FaultyPublishedFiles&) { fs::remove(v2 / "blocks.txt"); }, ""},
    };
    InstallV1WithPlayerFiles();
    fs::copy(v2, root / "pristine-v2", fs::copy_options::recursive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(v2);
        fs::copy(root / "pristine-v2", v2, fs::copy_options::recursive);
        notes.clear();
        auto source = Counting();
        c.damage(*source);
        const Recorder recorder = Run(NotingSetup(source), kV2);
        ASSERT_EQ(recorder.Failure(), "");
        EXPECT_EQ(ReadFile(game / "large.pak"), BuildTwo().at("large.pak"));
        // Whole, in ranges or in one request: at least every byte of it.
        EXPECT_GE(source->BytesDelivered(kLargeName), 200000u);
        if (c.note.empty()) {
            EXPECT_THAT(notes, ::testing::IsEmpty());
        } else {
            EXPECT_THAT(notes, ::testing::ElementsAre(c.note));
        }
        // Back to v1 for the next case.
        ASSERT_EQ(Run(Setup(), kV1).Failure(), "");
    }
}

// A source whose byte ranges of one file fail, as a server's do that answers a range elsewhere,
// too short or with 416 (whole fetches pass through).
class FailingRanges final : public ForwardingPublishedFiles {
public:
    // `local`: as a failure of this machine's disk to take the bytes (FetchResult::localFailure).
    FailingRanges(std::shared_ptr<IPublishedFiles> inner, std::string name, std::string error, bool local = false)
        : ForwardingPublishedFiles(std::move(inner)), name_(std::move(name)), error_(std::move(error)), local_(local) {}
    [[nodiscard]] FetchResult FetchRange(std::string_view name, const fs::path& destination, uint64_t offset,
                                         uint64_t length, std::stop_token stop,
                                         const FetchProgress& progress) override {
        if (name == name_) {
            FetchResult failed{FetchStatus::Failed, error_, 0, false};
            failed.localFailure = local_;
            return failed;
        }
        return inner_->FetchRange(name, destination, offset, length, stop, progress);
    }

private:
    std::string name_;
    std::string error_;
    bool local_;
};

// A range that fails would fail again on every run: the file is fetched whole instead, with one
// note, and nothing of the delta stays behind.
TEST_F(DeltaTest, AFailedRangeFetchesTheWholeFileWithOneNote) {
    InstallV1WithPlayerFiles();
    auto counting = Counting();
    PatcherSetup setup = NotingSetup(counting);
    setup.published = std::make_shared<FailingRanges>(counting, kLargeName, "The server sent another range.");
    const Recorder recorder = Run(setup, kV2);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
    EXPECT_EQ(counting->FetchCalls(kLargeName), 1);
    EXPECT_THAT(notes, ::testing::ElementsAre("Fetching large.pak whole: a byte range of it could not be fetched "
                                              "(The server sent another range.)."));
    // The download's total counted large.pak whole from the start, so the bar neither jumps nor
    // sits full while the whole file arrives, and still ends full.
    const auto progress = recorder.All<Events::PatchProgress>();
    const auto download = std::find_if(progress.begin(), progress.end(), [](const auto& e) { return !e.comparing; });
    ASSERT_NE(download, progress.end());
    EXPECT_EQ(progress.back().totalBytes, download->totalBytes);
    EXPECT_EQ(progress.back().doneBytes, progress.back().totalBytes);
}

// A range the disk could not take fails the update with the disk's sentence, as a whole download
// would: the whole file would meet the same disk. The delta's part and record stay, and the next
// update goes on from them.
TEST_F(DeltaTest, ARangeTheDiskCannotTakeFailsTheUpdateAndTheDeltaResumes) {
    InstallV1WithPlayerFiles();
    auto counting = Counting();
    PatcherSetup setup = NotingSetup(counting);
    setup.published = std::make_shared<FailingRanges>(counting, kLargeName, "Cannot write large.part.", true);
    const Recorder failed = Run(setup, kV2);
    EXPECT_EQ(failed.Failure(), "Cannot write large.part.");
    EXPECT_EQ(counting->FetchCalls(kLargeName), 0);
    EXPECT_THAT(notes, ::testing::IsEmpty());
    const fs::path part = SiblingFolder(game, kDownloadSuffix) / (Sha256Digest(BuildTwo().at("large.pak")) + ".part");
    EXPECT_TRUE(fs::exists(part));
    EXPECT_TRUE(fs::exists(DeltaRecordPath(part)));

    auto next = Counting();
    ASSERT_EQ(Run(NotingSetup(next), kV2).Failure(), "");
    ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
    EXPECT_EQ(next->BytesDelivered(kLargeName), kLargeDeltaBytes);
    EXPECT_EQ(next->FetchCalls(kLargeName), 0);
    EXPECT_THAT(notes, ::testing::IsEmpty());
}

// A stop while a piece is copied ends the copy; the piece is not recorded as done and the next
// update completes the file.
TEST_F(DeltaTest, AStopWhileCopyingEndsTheCopy) {
    InstallV1WithPlayerFiles();
    std::stop_source stop;
    std::vector<std::string> steps;
    PatcherSetup setup = NotingSetup(Counting());
    setup.onStep = [&](std::string_view step) {
        steps.emplace_back(step);
        if (step == "copy delta piece") stop.request_stop();
    };
    const Recorder stopped = Run(setup, kV2, false, stop.get_token());
    ASSERT_FALSE(stopped.Finished());
    const auto copy = std::find(steps.begin(), steps.end(), "copy delta piece");
    ASSERT_NE(copy, steps.end());
    EXPECT_EQ(std::find(copy, steps.end(), "record delta piece"), steps.end());

    const Recorder recorder = Run(NotingSetup(Counting()), kV2);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
}

// A delta part left by an earlier run whose plan this run does not make (here the version's
// indexes are gone) is of no use to another kind of download: it goes with its record, and the
// file is fetched once.
TEST_F(DeltaTest, ADeltaPartWithoutAPlanIsDiscarded) {
    InstallV1WithPlayerFiles();
    std::stop_source stop;
    auto first = Counting();
    first->StopOnCall(kLargeName, 1, stop);
    ASSERT_FALSE(Run(NotingSetup(first), kV2, false, stop.get_token()).Finished());
    const fs::path part = SiblingFolder(game, kDownloadSuffix) / (Sha256Digest(BuildTwo().at("large.pak")) + ".part");
    ASSERT_TRUE(fs::exists(DeltaRecordPath(part)));

    fs::remove(root / "publish" / "1.0.0.2" / "blocks.txt");
    auto second = Counting();
    ASSERT_EQ(Run(NotingSetup(second), kV2).Failure(), "");
    ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
    // A fresh download in ranges, not a whole one taking the delta part for a file begun.
    EXPECT_EQ(second->FetchCalls(kLargeName), 0);
    EXPECT_EQ(second->BytesDelivered(kLargeName), 200000u);
    EXPECT_FALSE(fs::exists(DeltaRecordPath(part)));
}

// A long fetched piece goes in chunks of the range size (64 KiB here), each recorded when done: an
// update cut short keeps what the chunks before the cut brought.
TEST_F(DeltaTest, ALongPieceIsFetchedAndRecordedInChunks) {
    const Files four = InstallHugeAndPublishItsGrowth();
    ASSERT_FALSE(HasFailure());

    std::stop_source stop;
    auto first = Counting();
    first->StopOnCall(kHugeName, 2, stop);
    ASSERT_FALSE(Run(NotingSetup(first), kV4, false, stop.get_token()).Finished());

    auto second = Counting();
    ASSERT_EQ(Run(NotingSetup(second), kV4).Failure(), "");
    EXPECT_EQ(ReadFile(game / "huge.pak"), four.at("huge.pak"));
    // Four chunks; the stop came once the second's only block was written, so the second
    // completed and was recorded.
    EXPECT_EQ(second->RangeCalls(kHugeName), 2);
    EXPECT_EQ(second->BytesDelivered(kHugeName), kRange + 10000);
    EXPECT_THAT(notes, ::testing::IsEmpty());
}

// Watches the byte ranges of one file: the threads that fetch them, whether one began while another
// was under way, and whether one was under way beside a whole fetch of the file. The first ranges
// wait until `together` have begun (or a stop), so that ranges that can overlap do, without any
// timing in the test. The range at `failAt` fails, as a server's that answers another range.
class WatchedRanges final : public ForwardingPublishedFiles {
public:
    WatchedRanges(std::shared_ptr<IPublishedFiles> inner, std::string name,
                  std::optional<uint64_t> failAt = std::nullopt)
        : ForwardingPublishedFiles(std::move(inner)), name_(std::move(name)), failAt_(failAt) {}
    // The range that brings the count to `together` requests a stop on `stop` as it begins, so the
    // ranges waiting for it end stopped without writing a byte.
    void StopWhenTogether(int together, std::stop_source stop) {
        together_ = together;
        stop_ = std::move(stop);
    }
    [[nodiscard]] FetchResult Fetch(std::string_view name, const fs::path& destination, uint64_t size,
                                    std::stop_token stop, const FetchProgress& progress) override {
        if (name == name_) {
            const std::lock_guard held(lock_);
            if (inFlight_ > 0) rangeBesideWhole_ = true;
            wholeBegun_ = true;
        }
        return inner_->Fetch(name, destination, size, stop, progress);
    }
    [[nodiscard]] FetchResult FetchRange(std::string_view name, const fs::path& destination, uint64_t offset,
                                         uint64_t length, std::stop_token stop,
                                         const FetchProgress& progress) override {
        if (name != name_) return inner_->FetchRange(name, destination, offset, length, stop, progress);
        {
            std::unique_lock held(lock_);
            threads_.insert(std::this_thread::get_id());
            if (inFlight_ > 0) overlapped_ = true;
            if (wholeBegun_) rangeBesideWhole_ = true;
            ++inFlight_;
            if (++begun_ == together_ && stop_.stop_possible()) {
                held.unlock();
                stop_.request_stop();
                held.lock();
            }
            changed_.notify_all();
            // Bounded only so that a download that never overlaps fails instead of hanging.
            changed_.wait_for(held, stop, std::chrono::seconds(60), [&] { return begun_ >= together_; });
        }
        FetchResult result = offset == failAt_
                                 ? FetchResult{FetchStatus::Failed, "The server sent another range.", 0, false}
                                 : inner_->FetchRange(name, destination, offset, length, stop, progress);
        const std::lock_guard held(lock_);
        --inFlight_;
        return result;
    }

    [[nodiscard]] std::size_t Threads() const {
        const std::lock_guard held(lock_);
        return threads_.size();
    }
    [[nodiscard]] bool Overlapped() const {
        const std::lock_guard held(lock_);
        return overlapped_;
    }
    [[nodiscard]] bool RangeBesideWhole() const {
        const std::lock_guard held(lock_);
        return rangeBesideWhole_;
    }

private:
    std::string name_;
    std::optional<uint64_t> failAt_;
    int together_ = 2;
    std::stop_source stop_{std::nostopstate};
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    std::set<std::thread::id> threads_;
    int begun_ = 0;
    int inFlight_ = 0;
    bool overlapped_ = false;
    bool wholeBegun_ = false;
    bool rangeBesideWhole_ = false;
};

// With several connections, the ranges of one changed file are fetched by several at once, and the
// file is assembled as on one: each range fetched once, in full, the bar ending full.
TEST_F(DeltaTest, TheRangesOfOneFileAreSpreadOverTheConnections) {
    const Files four = InstallHugeAndPublishItsGrowth();
    ASSERT_FALSE(HasFailure());
    auto counting = Counting();
    auto watched = std::make_shared<WatchedRanges>(counting, kHugeName);
    PatcherSetup setup = NotingSetup(counting);
    setup.published = watched;
    setup.mostConnections = 8;
    const Recorder recorder = Run(setup, kV4);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(four, kV4);
    EXPECT_TRUE(watched->Overlapped());
    EXPECT_GE(watched->Threads(), 2u);
    // One task and four ranges: a connection per range, not the eight allowed.
    EXPECT_THAT(Statistics(), HasSubstr("\ndownload_connections=4\n"));
    EXPECT_EQ(counting->RangeCalls(kHugeName), 4);
    EXPECT_EQ(counting->BytesDelivered(kHugeName), kHugeFetchBytes);
    EXPECT_EQ(counting->FetchCalls(kHugeName), 0);
    EXPECT_THAT(notes, ::testing::IsEmpty());
    const auto progress = recorder.All<Events::PatchProgress>();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().doneBytes, progress.back().totalBytes);
    EXPECT_EQ(progress.back().totalBytes, four.at("huge.pak").size());  // fetched and copied pieces
}

// A range that fails while others are under way on other connections falls back as on one: one
// note, the whole file fetched once, and no range still writing into the part once it goes.
TEST_F(DeltaTest, ARangeFailingWhileOthersAreUnderWayFetchesTheWholeFile) {
    const Files four = InstallHugeAndPublishItsGrowth();
    ASSERT_FALSE(HasFailure());
    auto counting = Counting();
    // The second fetched piece: the first is recorded before the failure is judged.
    auto watched = std::make_shared<WatchedRanges>(counting, kHugeName, 65536 + kRange);
    PatcherSetup setup = NotingSetup(counting);
    setup.published = watched;
    setup.mostConnections = 4;
    const Recorder recorder = Run(setup, kV4);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(four, kV4);
    EXPECT_TRUE(watched->Overlapped());
    EXPECT_FALSE(watched->RangeBesideWhole());
    EXPECT_EQ(counting->FetchCalls(kHugeName), 1);
    EXPECT_THAT(notes, ::testing::ElementsAre("Fetching huge.pak whole: a byte range of it could not be fetched "
                                              "(The server sent another range.)."));
    const auto progress = recorder.All<Events::PatchProgress>();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().doneBytes, progress.back().totalBytes);
}

// A stop while ranges are under way on several connections leaves the part and its record, which
// lists only pieces whose bytes are in the part (a range a stop ended is not one of them, whichever
// thread fetched it); the next update fetches exactly the others. The file begins with a fetched
// piece, so the assembling thread is at a range's turn when the stop comes.
TEST_F(DeltaTest, AStopWhileRangesAreSpreadKeepsWhatWasRecordedForTheNextUpdate) {
    const Files four = InstallHugeAndPublishItsGrowth(true);
    ASSERT_FALSE(HasFailure());
    const std::string& huge = four.at("huge.pak");
    const uint64_t fetchBytes = 4096 + kHugeFetchBytes;
    std::stop_source stop;
    auto first = Counting();
    auto watched = std::make_shared<WatchedRanges>(first, kHugeName);
    watched->StopWhenTogether(3, stop);  // three of the five ranges under way, so at least two on helpers
    PatcherSetup setup = NotingSetup(first);
    setup.published = watched;
    setup.mostConnections = 4;
    ASSERT_FALSE(Run(setup, kV4, false, stop.get_token()).Finished());
    EXPECT_GE(watched->Threads(), 3u);

    const fs::path part = SiblingFolder(game, kDownloadSuffix) / (Sha256Digest(huge) + ".part");
    ASSERT_TRUE(fs::exists(part));
    ASSERT_TRUE(fs::exists(DeltaRecordPath(part)));
    const std::string bytes = ReadFile(part);
    ASSERT_EQ(bytes.size(), huge.size());
    std::istringstream record(ReadFile(DeltaRecordPath(part)));
    std::string line;
    ASSERT_TRUE(std::getline(record, line));
    int fetchedDone = 0;
    uint64_t fetchedBytesDone = 0;
    for (std::string word; record >> word;) {
        ASSERT_EQ(word, "done");
        uint64_t offset = 0;
        uint64_t length = 0;
        ASSERT_TRUE(record >> offset >> length);
        ASSERT_LE(offset + length, huge.size());
        EXPECT_TRUE(bytes.compare(offset, length, huge, offset, length) == 0) << "piece at " << offset;
        if (offset != 4096) {  // the one piece copied from the installed file
            ++fetchedDone;
            fetchedBytesDone += length;
        }
    }

    auto second = Counting();
    PatcherSetup next = NotingSetup(second);
    next.mostConnections = 4;
    ASSERT_EQ(Run(next, kV4).Failure(), "");
    ExpectInstalled(four, kV4);
    EXPECT_EQ(second->RangeCalls(kHugeName), 5 - fetchedDone);
    EXPECT_EQ(second->BytesDelivered(kHugeName), fetchBytes - fetchedBytesDone);
    EXPECT_EQ(second->FetchCalls(kHugeName), 0);
    EXPECT_THAT(notes, ::testing::IsEmpty());
}

// Jobs an assembly posted that no other thread took before it ended do nothing when they are run
// later: the assembly fetched those ranges itself, and nothing is fetched or written after it
// returned (a job touching the ended assembly's state is caught by the sanitizers).
TEST(AssembleDeltaTest, JobsNoThreadTookDoNothingOnceTheAssemblyEnded) {
    TempDir root;
    const std::string old = Noise(8192, 1);
    const std::string now = old.substr(0, 4096) + Noise(3000, 2) + old.substr(4096) + Noise(500, 3);
    WriteFile(root / "old.bin", old);
    WriteFile(root / "publish" / "v" / "new.bin", now);
    const ManifestEntry entry{"new.bin", now.size(), Sha256Digest(now)};
    DeltaPlan plan;
    plan.oldFile = root / "old.bin";
    using Source = FilePiece::Source;
    plan.pieces = {{Source::old_file, 0, 4096, 0},
                   {Source::fetch, 4096, 3000, 0},
                   {Source::old_file, 7096, 4096, 4096},
                   {Source::fetch, 11192, 500, 0}};
    plan.fetchBytes = 3500;
    FaultyPublishedFiles source(std::make_shared<FolderPublishedFiles>(root / "publish"));
    EventLoop loop;
    Recorder sink;
    ProgressReporter reporter(loop, sink, now.size(), false);
    std::atomic<uint64_t> counted{0};
    std::vector<std::function<void()>> jobs;
    const fs::path part = root / "download" / (entry.sha256 + ".part");

    const DeltaResult result =
        AssembleDelta(source, "v/new.bin", entry, plan, part, {}, reporter, counted, {},
                      [&jobs](std::function<void()> job) { jobs.push_back(std::move(job)); });
    ASSERT_EQ(result.status, DeltaResult::Status::Ok) << result.reason;
    EXPECT_EQ(jobs.size(), 2u);
    for (const std::function<void()>& job : jobs) job();
    EXPECT_EQ(source.RangeCalls("v/new.bin"), 2);
    EXPECT_EQ(counted.load(), now.size());  // fetched and copied pieces, each once
    EXPECT_EQ(reporter.Done(), now.size());
    EXPECT_TRUE(ReadFile(part) == now);
    EXPECT_FALSE(fs::exists(DeltaRecordPath(part)));
}

// A player's link where the installed file was, or on the way to it, is never read through: the
// file is fetched as if nothing were installed, and what the link leads to stays as it was.
TEST_F(DeltaTest, AnInstalledFileReachedThroughALinkIsNotUsed) {
    InstallV1WithPlayerFiles();
    const std::string v1 = BuildOne().at("large.pak");
    WriteFile(root / "elsewhere" / "large.pak", v1);
    fs::remove(game / "large.pak");
    fs::create_symlink(root / "elsewhere" / "large.pak", game / "large.pak");
    auto counting = Counting();
    const Recorder recorder = Run(NotingSetup(counting), kV2);
    ASSERT_EQ(recorder.Failure(), "");
    EXPECT_EQ(ReadFile(game / "large.pak"), BuildTwo().at("large.pak"));
    EXPECT_GE(counting->BytesDelivered(kLargeName), 200000u);
    EXPECT_EQ(ReadFile(root / "elsewhere" / "large.pak"), v1);
    EXPECT_THAT(notes, ::testing::IsEmpty());
}

TEST_F(DeltaTest, AnInterruptedDeltaDoesNotFetchAgainWhatItHas) {
    InstallV1WithPlayerFiles();
    // A stop while the first range arrives: it completes, and the update ends before the second.
    std::stop_source stop;
    auto first = Counting();
    first->StopOnCall(kLargeName, 1, stop);
    const Recorder stopped = Run(NotingSetup(first), kV2, false, stop.get_token());
    ASSERT_FALSE(stopped.Finished());
    ASSERT_EQ(first->RangeCalls(kLargeName), 1);

    auto second = Counting();
    const Recorder recorder = Run(NotingSetup(second), kV2);
    ASSERT_EQ(recorder.Failure(), "");
    ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
    EXPECT_EQ(second->RangeCalls(kLargeName), 1);
    EXPECT_EQ(second->BytesDelivered(kLargeName), 200000u - 147456u);
    EXPECT_EQ(second->FetchCalls(kLargeName), 0);
}

// ---------------------------------------------------------------------------------------------
// Crash safety: an update interrupted at any change it makes to the disk, by a crash, a stop or a
// refused rename, never leaves the player without a build to recover nor loses a player's file;
// the next update then ends with exactly the target build and the player's files.

enum class Interruption { crash, stop, renameFails };

struct Interrupted {
    int steps = 0;        // changes counted in the run
    bool reached = false; // the interruption happened
};

class CrashSafetyTest : public PatcherTest {
protected:
    // Runs the update from v1 (with the player's files) to `target`, interrupted at the n-th change
    // (or n-th rename).
    Interrupted RunInterrupted(Interruption how, int n, const BuildVersion& target, bool repair) {
        Interrupted result;
        std::stop_source stop;
        int renames = 0;
        const auto onStep = [&](std::string_view step) {
            stepNames.emplace(step);
            ++result.steps;
            if (how == Interruption::renameFails || result.steps != n) return;
            result.reached = true;
            if (how == Interruption::crash) throw SimulatedCrash{};
            stop.request_stop();
        };
        PatcherSetup setup = Setup(std::make_shared<SteppedPublishedFiles>(
            std::make_shared<FolderPublishedFiles>(root / "publish"), onStep));
        setup.onStep = onStep;
        setup.rename = [&](const fs::path& from, const fs::path& to) {
            if (how == Interruption::renameFails && ++renames == n) {
                result.reached = true;
                return std::make_error_code(std::errc::io_error);
            }
            return PlainRename(from, to);
        };
        const Recorder recorder = Run(setup, target, repair, stop.get_token());
        if (how == Interruption::stop && result.reached) {
            EXPECT_FALSE(recorder.Finished()) << "a stopped operation sent a final event";
        }
        return result;
    }

    // Right after an interruption: a whole build is in the game folder, or (between the two
    // renames) beside it, ready for recovery; every player file is in one of them.
    void ExpectRecoverable(const BuildVersion& target) {
        const fs::path old = SiblingFolder(game, kOldSuffix);
        const fs::path& holder = ReadInstalledVersion(game) ? game : old;
        const std::optional<BuildVersion> version = ReadInstalledVersion(holder);
        ASSERT_TRUE(version) << "no whole build in the game folder or the old folder";
        Files build = *version == kV1 ? BuildOne() : BuildTwo();
        ASSERT_TRUE(*version == kV1 || *version == target);
        Files tree = Tree(holder);
        for (const auto& [path, content] : build) {
            EXPECT_EQ(tree[path], content) << path << " in " << holder;
        }
        for (const auto& [path, content] : kPlayerFiles) {
            const bool kept = Tree(game)[path] == content || Tree(old)[path] == content;
            EXPECT_TRUE(kept) << "player file lost: " << path;
        }
    }

    void ResetToV1() {
        for (const std::string_view suffix : {kStagingSuffix, kOldSuffix, kDownloadSuffix}) {
            fs::remove_all(SiblingFolder(game, suffix));
        }
        fs::remove_all(game);
        fs::create_directories(game.parent_path());
        fs::copy(root / "pristine", game, fs::copy_options::recursive);
    }

    // Every interruption point of the update, for each way to interrupt it.
    void InterruptEverywhere(const BuildVersion& target, bool repair, bool startEmpty) {
        if (!startEmpty) {
            InstallV1WithPlayerFiles();
            fs::copy(game, root / "pristine", fs::copy_options::recursive);
        } else {
            fs::create_directories(root / "pristine");
            for (const auto& [path, content] : kPlayerFiles) WriteFile(root / "pristine" / path, content);
        }
        const Files expected = WithPlayerFiles(target == kV1 ? BuildOne() : BuildTwo());
        for (const Interruption how : {Interruption::crash, Interruption::stop, Interruption::renameFails}) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(::testing::Message() << "interruption " << static_cast<int>(how) << " at " << n);
                ResetToV1();
                const Interrupted interrupted = RunInterrupted(how, n, target, repair);
                if (!interrupted.reached) break;
                if (!startEmpty) ExpectRecoverable(target);
                const Recorder next = Run(Setup(), target, repair);
                ASSERT_EQ(next.Failure(), "");
                ExpectInstalled(expected, target);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }

    // The name of every change an interrupted run came to.
    std::set<std::string, std::less<>> stepNames;
};

TEST_F(CrashSafetyTest, AnUpdateInterruptedAnywhereIsCompletedByTheNextOne) {
    InterruptEverywhere(kV2, false, false);
}

TEST_F(CrashSafetyTest, ARepairInterruptedAnywhereIsCompletedByTheNextOne) {
    InterruptEverywhere(kV2, true, false);
}

TEST_F(CrashSafetyTest, AFirstInstallInterruptedAnywhereIsCompletedByTheNextOne) {
    InterruptEverywhere(kV2, false, true);
}

// The same over a delta update: every piece copied, fetched and recorded is a change.
class DeltaCrashSafetyTest : public CrashSafetyTest {
protected:
    DeltaCrashSafetyTest() { indexMinSize = kDeltaIndexMinSize; }
};

TEST_F(DeltaCrashSafetyTest, ADeltaUpdateInterruptedAnywhereIsCompletedByTheNextOne) {
    InterruptEverywhere(kV2, false, false);
    for (const char* step : {"start delta download", "copy delta piece", "fetch range", "record delta piece",
                             "remove delta record"}) {
        EXPECT_TRUE(stepNames.contains(step)) << step;
    }
}

// Two crashes in a row: the second one in the middle of putting the first one right.
TEST_F(CrashSafetyTest, ACrashDuringRecoveryIsRecoveredToo) {
    InstallV1WithPlayerFiles();
    fs::copy(game, root / "pristine", fs::copy_options::recursive);
    const Files expected = WithPlayerFiles(BuildTwo());
    for (int n = 1;; ++n) {
        ResetToV1();
        if (!RunInterrupted(Interruption::crash, n, kV2, false).reached) break;
        // Only a crash between the two renames leaves something for the recovery to do.
        if (!Sibling(kOldSuffix)) continue;
        const fs::path snapshot = root / "after-first";
        fs::remove_all(snapshot);
        fs::create_directories(snapshot);
        for (const std::string_view suffix : {std::string_view(), kStagingSuffix, kOldSuffix, kDownloadSuffix}) {
            const fs::path folder = SiblingFolder(game, suffix);
            if (fs::exists(folder)) fs::copy(folder, snapshot / folder.filename(), fs::copy_options::recursive);
        }
        // The next update's first changes are the recovery's.
        for (int m = 1; m <= 8; ++m) {
            SCOPED_TRACE(::testing::Message() << "crash at " << n << ", then at " << m);
            for (const std::string_view suffix : {std::string_view(), kStagingSuffix, kOldSuffix, kDownloadSuffix}) {
                const fs::path folder = SiblingFolder(game, suffix);
                fs::remove_all(folder);
                if (fs::exists(snapshot / folder.filename())) {
                    fs::copy(snapshot / folder.filename(), folder, fs::copy_options::recursive);
                }
            }
            const Interrupted second = RunInterrupted(Interruption::crash, m, kV2, false);
            ExpectRecoverable(kV2);
            const Recorder next = Run(Setup(), kV2);
            ASSERT_EQ(next.Failure(), "");
            ExpectInstalled(expected, kV2);
            if (!second.reached || ::testing::Test::HasFailure()) break;
        }
        if (::testing::Test::HasFailure()) return;
    }
}

// ---------------------------------------------------------------------------------------------
// The patcher object: its worker, the loop, stop on destruction.

TEST_F(PatcherTest, ThePatcherRunsOperationsOneAfterTheOtherOnItsWorker) {
    PumpedLoop pump(loop);
    Recorder recorder;
    {
        LocalManifestPatcher patcher(loop, std::make_shared<FolderPublishedFiles>(root / "publish"),
                                     root / "Games" / "Halvoria" / "", PlainRename, RenamePolicy{}, 2,
                                     RangePolicy{kRange});
        EXPECT_EQ(patcher.GameFolder(), game);
        patcher.Update(kV1, recorder);
        // The second call waits for the first operation to end.
        patcher.Update(kV2, recorder);
        ASSERT_TRUE(pump.PumpUntil([&] {
            return recorder.All<Events::PatchSucceeded>().size() + recorder.All<Events::PatchFailed>().size() == 2;
        }));
    }
    const auto succeeded = recorder.All<Events::PatchSucceeded>();
    ASSERT_EQ(succeeded.size(), 2u) << recorder.Failure();
    EXPECT_EQ(succeeded[0].installedVersion, kV1);
    EXPECT_EQ(succeeded[1].installedVersion, kV2);
    ExpectInstalled(BuildTwo(), kV2);
}

// A source whose texts are read only once the test releases them: an operation that takes as
// long as the test wants, without any timing.
class SlowPublishedFiles final : public ForwardingPublishedFiles {
public:
    explicit SlowPublishedFiles(std::shared_ptr<IPublishedFiles> inner) : ForwardingPublishedFiles(std::move(inner)) {}
    PublishedText ReadText(std::string_view name, std::stop_token stop) override {
        {
            std::unique_lock lock(mutex_);
            ++readers_;
            changed_.notify_all();
            changed_.wait(lock, stop, [&] { return released_; });
        }
        return inner_->ReadText(name, stop);
    }
    bool WaitForReader() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return readers_ > 0; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    int readers_ = 0;
    bool released_ = false;
};

// The UI thread never waits for an earlier operation: the next one's worker does. The earlier
// one is not stopped and its outcome still arrives first.
TEST_F(PatcherTest, AnOperationStartedWhileAnotherRunsNeverHoldsTheUiThread) {
    PumpedLoop pump(loop);
    auto slow = std::make_shared<SlowPublishedFiles>(std::make_shared<FolderPublishedFiles>(root / "publish"));
    Recorder recorder;
    {
        LocalManifestPatcher patcher(loop, slow, game, PlainRename, RenamePolicy{}, 2, RangePolicy{kRange});
        patcher.Update(kV1, recorder);
        ASSERT_TRUE(slow->WaitForReader());
        // Should the calls below wait for the first operation after all, this releases it after
        // 2 s so that the test fails on the time instead of hanging.
        std::jthread safetyNet([&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            (void)never.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
            slow->Release();
        });
        const auto start = std::chrono::steady_clock::now();
        patcher.Update(kV2, recorder);
        patcher.Repair(kV2, recorder);
        // Half the safety net's 2 s: a wait for the first operation shows, and a loaded machine
        // under a sanitizer starting two workers does not.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        safetyNet.request_stop();
        ASSERT_TRUE(pump.PumpUntil([&] {
            return recorder.All<Events::PatchSucceeded>().size() + recorder.All<Events::PatchFailed>().size() == 3;
        }));
    }
    const auto succeeded = recorder.All<Events::PatchSucceeded>();
    ASSERT_EQ(succeeded.size(), 3u) << recorder.Failure();
    EXPECT_EQ(succeeded[0].installedVersion, kV1);
    EXPECT_EQ(succeeded[1].installedVersion, kV2);
    EXPECT_EQ(succeeded[2].installedVersion, kV2);
    ExpectInstalled(BuildTwo(), kV2);
}

// Destroying the patcher while one operation waits for another stops both, silently.
TEST_F(PatcherTest, DestroyingThePatcherStopsAnOperationAndTheOneWaitingForIt) {
    auto slow = std::make_shared<SlowPublishedFiles>(std::make_shared<FolderPublishedFiles>(root / "publish"));
    Recorder recorder;
    {
        LocalManifestPatcher patcher(loop, slow, game, PlainRename, RenamePolicy{}, 2, RangePolicy{kRange});
        patcher.Update(kV1, recorder);
        ASSERT_TRUE(slow->WaitForReader());
        patcher.Update(kV2, recorder);
    }
    loop.RunDue();
    EXPECT_FALSE(recorder.Finished());
    EXPECT_FALSE(fs::exists(game));
}

TEST_F(PatcherTest, DestroyingThePatcherDuringDownloadsEndsSilently) {
    InstallV1WithPlayerFiles();
    auto faulty = std::make_shared<FaultyPublishedFiles>(std::make_shared<FolderPublishedFiles>(root / "publish"));
    faulty->Hold("1.0.0.2/files/data/new.dat");
    faulty->Hold("1.0.0.2/zipped/data/new.dat.zip");
    Recorder recorder;
    {
        LocalManifestPatcher patcher(loop, faulty, game, PlainRename, RenamePolicy{}, 8, RangePolicy{kRange});
        patcher.Update(kV2, recorder);
        ASSERT_TRUE(faulty->WaitForHeld(1, std::chrono::seconds(60)));
    }
    loop.RunDue();
    EXPECT_FALSE(recorder.Finished());
    // The old build is untouched; the next update finishes the job.
    EXPECT_EQ(Tree(game), WithPlayerFiles(BuildOne()));
    const Recorder next = Run(Setup(), kV2);
    ASSERT_EQ(next.Failure(), "");
    ExpectInstalled(WithPlayerFiles(BuildTwo()), kV2);
}

}  // namespace
}  // namespace Tav::Launcher

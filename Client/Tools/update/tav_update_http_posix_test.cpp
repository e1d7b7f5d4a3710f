// tav-update against an HTTP(S) publish location served by nginx, trusting the test authority
// through SSL_CERT_FILE as an operator of a test environment would.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Testing/local_servers.h"
#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"
#include "publisher/publisher.h"
#include "testing/run_update_posix.h"

extern char** environ;

namespace Tav::Launcher {
namespace {

using Testing::HttpAnswer;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Runs tav-update with `arguments` and SSL_CERT_FILE set; returns its exit code, its output in
// `output`.
int RunUpdate(const std::vector<std::string>& arguments, const std::string& certFile, const TempDir& folder,
              std::string& output) {
    std::vector<std::string> environment{"SSL_CERT_FILE=" + certFile};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("SSL_CERT_")) environment.emplace_back(*entry);
    }
    return Testing::RunUpdateTool(arguments, std::move(environment), folder / "update.out", output);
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

// Every file under `folder` with its size and a digest of its content, and every name beside it:
// what a refused update must leave exactly as it was.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string content = ReadFile(entry.path());
        files[entry.path().lexically_relative(folder).string()] =
            std::to_string(content.size()) + " bytes, digest " + std::to_string(std::hash<std::string>{}(content));
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path())) {
        files["beside/" + entry.path().filename().string()] = "";
    }
    return files;
}

// A new build's manifest that arrives cut short still parses: it lists the first two of the four
// files. Taken for the whole text, it installed a build of two files and deleted the other two from
// the game folder. Cut off by the connection's end (no length to tell), or sent as a part (206) to
// a request for the whole text, it is refused: the update fails and the game stays as it was.
TEST(TavUpdateHttpTest, AManifestCutShortIsRefusedAndTheGameStaysAsItWas) {
    TempDir root;
    const char* names[] = {"a.dat", "b.dat", "c.dat", "d.dat"};
    for (int i = 0; i < 4; ++i) WriteFile(root / "build" / names[i], Testing::NoiseBytes(3000, i + 1));
    PublishOptions options;
    options.build_folder = root / "build";
    options.publish_location = root / "publish";
    options.version = BuildVersion{1, 0, 0, 1};
    options.threads = 1;
    (void)PublishBuild(options);
    WriteFile(root / "build/d.dat", Testing::NoiseBytes(3000, 9));
    options.version = BuildVersion{1, 0, 0, 2};
    (void)PublishBuild(options);
    const std::string manifest = ReadFile(root / "publish/1.0.0.2/manifest.txt");
    std::size_t cut = 0;
    for (int line = 0; line < 3; ++line) cut = manifest.find('\n', cut) + 1;  // the header and two files
    const std::string part = manifest.substr(0, cut);

    struct Case {
        std::string name;
        std::string answer;  // for the new build's manifest
    };
    const Case cases[] = {
        {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + part},
        {"part", HttpAnswer(206, part,
                            "Content-Range: bytes 0-" + std::to_string(cut - 1) + "/" +
                                std::to_string(manifest.size()) + "\r\n")},
    };
    // Both cases at once: each fails only after the launcher's retries (3 s apart).
    std::vector<std::thread> runs;
    for (const Case& c : cases) {
        runs.emplace_back([&root, &c] {
            SCOPED_TRACE(c.name);
            TempDir folder;
            std::string output;
            const std::string game = (folder / "game").string();
            ASSERT_EQ(RunUpdate({"--install", game, "--publish", (root / "publish").string(), "--version", "1.0.0.1"}, "",
                                folder, output),
                      0)
                << output;
            std::filesystem::remove(folder / "update.out");
            const std::map<std::string, std::string> before = Snapshot(folder / "game");

            Testing::FaultServer server([&](Testing::FaultConnection& connection) {
                const std::string path = connection.Path();
                const std::filesystem::path file = root / "publish" / path.substr(1);
                if (path == "/1.0.0.2/manifest.txt") {
                    connection.Send(c.answer);
                } else if (std::filesystem::is_regular_file(file)) {
                    connection.Send(HttpAnswer(200, ReadFile(file)));
                } else {
                    connection.Send(HttpAnswer(404, "none"));
                }
            });
            EXPECT_EQ(RunUpdate({"--install", game, "--publish", server.Url() + "/", "--version", "1.0.0.2"}, "", folder,
                                output),
                      1)
                << output;
            EXPECT_NE(output.find("failed: Cannot update to 1.0.0.2: "), std::string::npos) << output;
            std::filesystem::remove(folder / "update.out");
            EXPECT_EQ(Snapshot(folder / "game"), before);
        });
    }
    for (std::thread& run : runs) run.join();
}

// A changed big.pak with block indexes published: over nginx only the blocks the installed file
// lacks travel, as two byte ranges. A damaged index, or a server that answers ranges with the
// whole file, costs the whole file and one note, and the update still ends exact.
TEST(TavUpdateHttpTest, AChangedFileTravelsAsRangesAndFallsBackWholeWithOneNote) {
    TempDir root;
    std::string pak = Testing::NoiseBytes(1000000, 1);
    WriteFile(root / "build/big.pak", pak);
    WriteFile(root / "build/small.dat", Testing::NoiseBytes(5000, 2));
    PublishOptions options;
    options.build_folder = root / "build";
    options.publish_location = root / "publish";
    options.version = BuildVersion{1, 0, 0, 1};
    options.threads = 1;
    options.block_index_min_size = 500000;
    (void)PublishBuild(options);
    // A run overwritten inside the 4 KiB block at 299008 and 100000 bytes appended: that block and
    // everything from the block holding the old end (999424) travel.
    pak.replace(300000, 3000, Testing::NoiseBytes(3000, 3));
    pak += Testing::NoiseBytes(100000, 4);
    WriteFile(root / "build/big.pak", pak);
    options.version = BuildVersion{1, 0, 0, 2};
    (void)PublishBuild(options);
    const uint64_t deltaBytes = 4096 + (1100000 - 999424);
    const std::string bigName = "/1.0.0.2/files/big.pak";
    const std::string index = ReadFile(root / "publish/1.0.0.2/blocks/big.pak.blocks");
    const std::string coarse = ReadFile(root / "publish/1.0.0.2/coarse-blocks/big.pak.blocks");

    std::string output;
    const std::string game = (root / "game").string();
    ASSERT_EQ(RunUpdate({"--install", game, "--publish", (root / "publish").string(), "--version", "1.0.0.1"}, "", root,
                        output),
              0)
        << output;
    std::filesystem::copy(root / "game", root / "pristine", std::filesystem::copy_options::recursive);
    const auto reset = [&] {
        std::filesystem::remove_all(root / "game");
        std::filesystem::copy(root / "pristine", root / "game", std::filesystem::copy_options::recursive);
        WriteFile(root / "publish/1.0.0.2/blocks/big.pak.blocks", index);
        WriteFile(root / "publish/1.0.0.2/coarse-blocks/big.pak.blocks", coarse);
    };

    {
        SCOPED_TRACE("ranges from nginx");
        reset();
        Testing::NginxServer nginx(root / "publish");
        ASSERT_EQ(RunUpdate({"--install", game, "--publish", nginx.HttpUrl() + "/", "--version", "1.0.0.2"}, "", root,
                            output),
                  0)
            << output;
        EXPECT_TRUE(ReadFile(root / "game/big.pak") == pak);
        EXPECT_EQ(nginx.BytesSent(bigName), deltaBytes);
        int requests = 0;
        for (const std::string& line : nginx.AccessLog()) {
            if (line.find(bigName + " ") == std::string::npos) continue;
            ++requests;
            EXPECT_EQ(line.find("range=-"), std::string::npos) << line;
        }
        EXPECT_EQ(requests, 2);
        // Of the fine index only its header and the records under the two coarse regions not found.
        EXPECT_LT(nginx.BytesSent("/1.0.0.2/blocks/big.pak.blocks"), index.size() / 4);
        EXPECT_EQ(output.find("note:"), std::string::npos) << output;
    }
    {
        SCOPED_TRACE("damaged coarse index from nginx");
        reset();
        std::string damaged = coarse;
        damaged.back() = static_cast<char>(~damaged.back());
        WriteFile(root / "publish/1.0.0.2/coarse-blocks/big.pak.blocks", damaged);
        Testing::NginxServer nginx(root / "publish");
        ASSERT_EQ(RunUpdate({"--install", game, "--publish", nginx.HttpUrl() + "/", "--version", "1.0.0.2"}, "", root,
                            output),
                  0)
            << output;
        EXPECT_TRUE(ReadFile(root / "game/big.pak") == pak);
        EXPECT_EQ(nginx.BytesSent(bigName), pak.size());
        EXPECT_NE(output.find("note: Fetching big.pak whole: its coarse block index does not match "
                              "coarse-blocks.txt.\n"),
                  std::string::npos)
            << output;
    }
    {
        SCOPED_TRACE("a server without ranges");
        reset();
        Testing::FaultServer server([&](Testing::FaultConnection& connection) {
            const std::filesystem::path file = root / "publish" / connection.Path().substr(1);
            connection.Send(std::filesystem::is_regular_file(file) ? HttpAnswer(200, ReadFile(file))
                                                                   : HttpAnswer(404, "none"));
        });
        ASSERT_EQ(RunUpdate({"--install", game, "--publish", server.Url() + "/", "--version", "1.0.0.2"}, "", root,
                            output),
                  0)
            << output;
        EXPECT_TRUE(ReadFile(root / "game/big.pak") == pak);
        const std::string note =
            "note: Fetching big.pak whole: the download server answered a byte range with the whole file.\n";
        ASSERT_NE(output.find(note), std::string::npos) << output;
        EXPECT_EQ(output.find(note, output.find(note) + 1), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace Tav::Launcher

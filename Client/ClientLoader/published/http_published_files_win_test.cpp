/*
 * Runs HttpPublishedFiles against a real nginx through WinHttpClient. The test writes files under
 * the server's root, opens the location with OpenPublishedFiles, and checks a text read, a missing
 * file, a whole fetch with progress, and a byte range. It is skipped unless the environment names
 * both the server URL and its root folder.
 */
#include "published/http_published_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"
#include "http/win_http_client_win.h"
#include "published/failover_published_files.h"

namespace Tav::Launcher {
namespace {

// A publish location on the nginx of the Windows stage, read through WinHTTP as the launcher
// reads its builds and releases.
TEST(HttpPublishedFilesWinTest, AnHttpLocationOnNginxThroughWinHttp) {
    const char* url = std::getenv("TAV_NGINX_URL");
    const char* root = std::getenv("TAV_NGINX_ROOT");
    if (url == nullptr || root == nullptr) {
        GTEST_SKIP() << "TAV_NGINX_URL and TAV_NGINX_ROOT are not set: run scripts/test-windows, which starts nginx";
    }
    const std::filesystem::path published = std::filesystem::path(root) / "winhttp-published";
    // At 200000 bytes, the file has room for the range at offset 100000 of length 50000 used
    // below.
    const std::string big = Testing::NoiseBytes(200000, 5);
    Testing::WriteFile(published / "1.0.0.0/manifest.txt", "manifest");
    Testing::WriteFile(published / "1.0.0.0/files/big.bin", big);
    // No download_servers.xml: the location is its own only server.
    std::shared_ptr<IPublishedFiles> source =
        OpenPublishedFiles(std::string(url) + "/winhttp-published/", std::make_shared<WinHttpClient>(HttpClientSettings{}),
                           FailoverPolicy{1, std::chrono::milliseconds(0), {}});

    const PublishedText manifest = source->ReadText("1.0.0.0/manifest.txt", {});
    ASSERT_TRUE(manifest.text.has_value()) << manifest.error;
    EXPECT_EQ(*manifest.text, "manifest");
    const PublishedText missing = source->ReadText("1.0.0.0/none.txt", {});
    EXPECT_FALSE(missing.text.has_value());
    // The absent file must be flagged as missing, not only failed; nginx answers it with 404, one
    // of the codes the result record ties to missing.
    EXPECT_TRUE(missing.missing) << missing.error;

    Testing::TempDir folder;
    uint64_t progress = 0;
    FetchResult fetched = source->Fetch("1.0.0.0/files/big.bin", folder / "big.part", big.size(), {},
                                        [&](uint64_t bytes) { progress += bytes; });
    EXPECT_EQ(fetched.status, FetchStatus::Ok) << fetched.error;
    // The progress callback reports each written byte once, so its sum equals the file size.
    EXPECT_EQ(progress, big.size());
    EXPECT_TRUE(Testing::ReadFile(folder / "big.part") == big);

    ASSERT_TRUE(source->SupportsRanges());
    // FetchRange writes into an existing file without truncating it, so a zero-filled file of full
    // size is made first; afterwards only bytes 100000 to 149999 are compared.
    Testing::WriteFile(folder / "ranged.part", std::string(big.size(), '\0'));
    fetched = source->FetchRange("1.0.0.0/files/big.bin", folder / "ranged.part", 100000, 50000, {}, {});
    EXPECT_EQ(fetched.status, FetchStatus::Ok) << fetched.error;
    EXPECT_TRUE(Testing::ReadFile(folder / "ranged.part").substr(100000, 50000) == big.substr(100000, 50000));
}

}  // namespace
}  // namespace Tav::Launcher

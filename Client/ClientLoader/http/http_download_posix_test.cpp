/*
 * Runs DownloadFile and DownloadRangeToFile through the curl client against a scripted local
 * server. Each test judges by three things: the bytes that end up on disk, the raw requests the
 * server recorded, and the byte total reported to progress. Every path serves slices of one fixed
 * 1000-byte buffer, so content can be compared by position. The scripts cover resume, restart
 * after 416, answers that ignore ranges, answers that are too short or too long, and a stall for
 * stop tests.
 */
#include "http/http_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Testing/local_servers.h"
#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"
#include "core/text.h"
#include "http/curl_http_client_posix.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;
using Testing::FaultConnection;
using Testing::FaultServer;
using Testing::HttpAnswer;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// The same 1000 bytes back every answer, so expected content is always a substring of this.
const std::string kData = Testing::NoiseBytes(1000, 7);

// A server that answers like a small file server for "/file" (ranges included), with scripted
// deviations chosen by the path.
FaultServer::Script FileServer() {
    return [](FaultConnection& connection) {
        const std::string path = connection.Path();
        const std::string range = connection.RangeHeader();
        // Without a Range header the whole buffer, 0 to 999, is served.
        uint64_t first = 0;
        uint64_t last = kData.size() - 1;
        if (!range.empty()) {
            const std::string bounds = range.substr(6);  // after "bytes="
            first = std::stoull(bounds.substr(0, bounds.find('-')));
            // "bytes=300-499" gives first 300 and last 499. An open-ended "bytes=100-" keeps last
            // at 999.
            if (bounds.back() != '-') last = std::stoull(bounds.substr(bounds.find('-') + 1));
        }
        // The response announces 1000 - first bytes but sends only 100 of them and then stalls, so
        // a stop arrives while the body is still open.
        if (path == "/slow") {
            // 100 bytes, then nothing more; a part only when a range was asked for.
            const std::string head = range.empty() ? "HTTP/1.1 200 OK\r\n"
                                                   : "HTTP/1.1 206 Partial\r\nContent-Range: bytes " +
                                                         std::to_string(first) + "-999/1000\r\n";
            connection.Send(head + "Content-Length: " + std::to_string(1000 - first) + "\r\n\r\n" +
                            kData.substr(first, 100));
            connection.Stall();
        } else if (path == "/ignores-ranges" || range.empty()) {
            connection.Send(HttpAnswer(200, kData));
        } else if (path == "/refuses-resume") {
            // Only ranged requests reach this branch, so only a resume is refused.
            connection.Send(HttpAnswer(416, ""));
        } else if (path == "/short-range") {
            // Half of the range: for 300-499 that is 200 / 2 = 100 bytes, labelled 300-399.
            const std::string part = kData.substr(first, (last - first + 1) / 2);
            connection.Send(HttpAnswer(206, part,
                                       "Content-Range: bytes " + std::to_string(first) + "-" +
                                           std::to_string(first + part.size() - 1) + "/1000\r\n"));
        } else if (path == "/long-range") {
            // One byte more than asked for. The open-ended Content-Range lets the head pass the
            // client's check, so the excess is caught while the body is written.
            const std::string part = kData.substr(first, last - first + 2);
            connection.Send(HttpAnswer(206, part, "Content-Range: bytes " + std::to_string(first) + "-/1000\r\n"));
        } else {
            // The honest answer: exactly the requested bytes, with a matching Content-Range.
            const std::string part = kData.substr(first, last - first + 1);
            connection.Send(HttpAnswer(206, part,
                                       "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                           "/1000\r\n"));
        }
    };
}

class HttpDownloadTest : public ::testing::Test {
protected:
    // Each test gets its own server and folder, and the client is built from default settings and
    // an empty fixed environment rather than the process's.
    HttpDownloadTest()
        : server_(FileServer()), client_(HttpClientSettings{}, Testing::FixedEnvironment({})) {}

    // The query on every URL lets the expected messages show that it is stripped from what the
    // player sees.
    std::string Url(const std::string& path) { return server_.Url() + path + "?token=x"; }

    TempDir folder_;
    FaultServer server_;
    CurlHttpClient client_;
    uint64_t reported_ = 0;
    // Progress adds each block's size to reported_, which tests reset before the steps they
    // measure.
    DownloadProgress progress_ = [this](uint64_t bytes) { reported_ += bytes; };
};

// The steps share one destination, and each step starts from the file the previous one left.
TEST_F(HttpDownloadTest, WholeFilesStartResumeRestartAndKeepComplete) {
    const auto destination = folder_ / "sub/file.part";
    // Fresh, into a folder that does not exist yet.
    DownloadResult result = DownloadFile(client_, Url("/file"), destination, 1000, {}, progress_);
    EXPECT_EQ(result.status, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(result.resumedFrom, 0u);
    EXPECT_TRUE(ReadFile(destination) == kData);
    EXPECT_EQ(reported_, 1000u);

    // Complete already: no request.
    const std::size_t requests = server_.Requests().size();
    result = DownloadFile(client_, Url("/file"), destination, 1000, {}, progress_);
    EXPECT_EQ(result.status, HttpOutcome::Ok);
    EXPECT_EQ(result.resumedFrom, 1000u);
    EXPECT_EQ(server_.Requests().size(), requests);

    // 100 of 1000 bytes: resumed from byte 100 with a 206 and appended.
    WriteFile(destination, kData.substr(0, 100));
    reported_ = 0;
    result = DownloadFile(client_, Url("/file"), destination, 1000, {}, progress_);
    EXPECT_EQ(result.status, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(result.resumedFrom, 100u);
    // Only the 900 downloaded bytes are reported. The 100 kept bytes are not.
    EXPECT_EQ(reported_, 900u);
    EXPECT_TRUE(ReadFile(destination) == kData);
    EXPECT_NE(server_.Requests().back().find("\r\nRange: bytes=100-\r\n"), std::string::npos);

    // The same resume answered with the whole file restarts it.
    WriteFile(destination, std::string(100, 'z'));
    result = DownloadFile(client_, Url("/ignores-ranges"), destination, 1000, {}, progress_);
    EXPECT_EQ(result.status, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(result.resumedFrom, 0u);
    EXPECT_TRUE(ReadFile(destination) == kData);

    // Longer than the size: deleted and downloaded whole.
    WriteFile(destination, std::string(1500, 'z'));
    result = DownloadFile(client_, Url("/file"), destination, 1000, {}, progress_);
    EXPECT_EQ(result.status, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(result.resumedFrom, 0u);
    EXPECT_TRUE(ReadFile(destination) == kData);

    // A zero size with an empty destination still downloads (and fails: the body is longer).
    WriteFile(folder_ / "empty", "");
    const std::size_t before = server_.Requests().size();
    // kept 0 equals size 0, but size > 0 fails, so the request is sent and its first block exceeds
    // the 0 remaining bytes.
    result = DownloadFile(client_, Url("/file"), folder_ / "empty", 0, {}, progress_);
    EXPECT_EQ(server_.Requests().size(), before + 1);
    EXPECT_EQ(result.status, HttpOutcome::Failed);
    EXPECT_EQ(result.error, server_.Url() + "/file is longer than the 0 bytes it should be.");
}

// The first request carries a Range and is refused. The retry carries none and receives the whole
// file.
TEST_F(HttpDownloadTest, ResumeAnsweredWith416StartsOverOnce) {
    const auto destination = folder_ / "file.part";
    WriteFile(destination, kData.substr(0, 100));
    const DownloadResult result = DownloadFile(client_, Url("/refuses-resume"), destination, 1000, {}, progress_);
    // The second request has no Range header, so this server answers it with the whole file.
    EXPECT_EQ(result.status, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(result.resumedFrom, 0u);
    EXPECT_TRUE(ReadFile(destination) == kData);
    const std::vector<std::string> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("Range: bytes=100-"), std::string::npos);
    EXPECT_EQ(requests[1].find("Range:"), std::string::npos);
}

TEST_F(HttpDownloadTest, BodyLongerThanTheSizeKeepsOnlyTheBlocksBeforeIt) {
    const auto destination = folder_ / "file.part";
    // The size of 999 is one byte short of the real body. The block that would cross it is refused
    // whole.
    const DownloadResult result = DownloadFile(client_, Url("/file"), destination, 999, {}, progress_);
    EXPECT_EQ(result.status, HttpOutcome::Failed);
    EXPECT_EQ(result.error, server_.Url() + "/file is longer than the 999 bytes it should be.");
    // Strictly shorter, because the refused block is not written in part.
    EXPECT_LT(ReadFile(destination).size(), 999u);
    EXPECT_TRUE(kData.starts_with(ReadFile(destination)));
}

// The same range, bytes 300-499, is requested from four server behaviours. Each result is checked
// against its error, its flags and the bytes outside and inside the range.
TEST_F(HttpDownloadTest, RangesAreCheckedThreeWays) {
    const auto destination = folder_ / "file.part";
    WriteFile(destination, std::string(1000, '.'));
    struct Case {
        std::string path;
        HttpOutcome status;
        bool rangesUnsupported;
        std::string error;
        bool written;
    };
    const Case cases[] = {
        {"/file", HttpOutcome::Ok, false, "", true},
        {"/ignores-ranges", HttpOutcome::Failed, true,
         server_.Url() + "/ignores-ranges was answered with the whole file for a byte range, so it cannot be fetched in ranges.",
         false},
        {"/short-range", HttpOutcome::Failed, false, server_.Url() + "/short-range sent 100 of the 200 bytes asked for.", true},
        {"/long-range", HttpOutcome::Failed, false, server_.Url() + "/long-range sent more than the 200 bytes asked for.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The file is rewritten for each case, so one case's leftovers cannot satisfy the next
        // case.
        WriteFile(destination, std::string(1000, '.'));
        const DownloadResult result = DownloadRangeToFile(client_, Url(c.path), destination, 300, 200, {}, progress_);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.rangesUnsupported, c.rangesUnsupported);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.resumedFrom, 0u);
        const std::string content = ReadFile(destination);
        ASSERT_EQ(content.size(), 1000u);  // never truncated or extended
        EXPECT_EQ(content.substr(0, 300), std::string(300, '.'));
        EXPECT_EQ(content.substr(500), std::string(500, '.'));
        if (c.path == "/file") {
            EXPECT_TRUE(content.substr(300, 200) == kData.substr(300, 200));
        }
        if (c.path == "/short-range") {
            EXPECT_TRUE(content.substr(300, 100) == kData.substr(300, 100));
        }
        // Neither case writes anything. The 200 is refused before the file is opened, and the
        // 201-byte answer is refused before its block is written.
        if (!c.written) {
            EXPECT_EQ(content.substr(300, 200), std::string(200, '.'));
        }
    }
    // The first case proves that offset and length became a bounded Range header.
    EXPECT_NE(server_.Requests()[0].find("\r\nRange: bytes=300-499\r\n"), std::string::npos);

    // Length 0: no request. A destination that does not exist: nothing is created.
    const std::size_t requests = server_.Requests().size();
    EXPECT_EQ(DownloadRangeToFile(client_, Url("/file"), destination, 0, 0, {}, progress_).status, HttpOutcome::Ok);
    EXPECT_EQ(server_.Requests().size(), requests);
    // Opening for read and write without truncation does not create a file, so an absent
    // destination fails locally and stays absent.
    const DownloadResult missing = DownloadRangeToFile(client_, Url("/file"), folder_ / "absent", 0, 10, {}, progress_);
    EXPECT_EQ(missing.error, "Cannot write " + PathForMessage(folder_ / "absent") + ".");
    EXPECT_TRUE(missing.localFailure);  // this machine's disk, not the server
    EXPECT_FALSE(std::filesystem::exists(folder_ / "absent"));
}

// The worker blocks in the stalled body while the main thread waits for the first progress report,
// so the stop lands mid-transfer.
TEST_F(HttpDownloadTest, AStopDuringTheBodyKeepsWhatWasWritten) {
    const auto destination = folder_ / "file.part";
    WriteFile(destination, std::string(1000, '.'));
    std::stop_source stop;
    std::atomic<bool> written{false};
    DownloadResult result;
    std::thread worker([&] {
        result = DownloadRangeToFile(client_, Url("/slow"), destination, 0, 1000, stop.get_token(),
                                     [&](uint64_t) { written = true; });
    });
    while (!written) std::this_thread::sleep_for(5ms);
    stop.request_stop();
    worker.join();
    // A stop is reported as Stopped with no error, through FromGet.
    EXPECT_EQ(result.status, HttpOutcome::Stopped);
    EXPECT_TRUE(result.error.empty());
    // The 100 bytes written before the stall stay in place.
    EXPECT_TRUE(ReadFile(destination).substr(0, 100) == kData.substr(0, 100));

    // And for a whole file the same.
    std::stop_source stopWhole;
    written = false;
    const auto whole = folder_ / "whole.part";
    // With no file on disk, the request goes out without a Range, gets the 200 variant of the slow
    // answer, and keeps its 100 bytes after the stop.
    std::thread wholeWorker([&] {
        result = DownloadFile(client_, Url("/slow"), whole, 1000, stopWhole.get_token(), [&](uint64_t) { written = true; });
    });
    while (!written) std::this_thread::sleep_for(5ms);
    stopWhole.request_stop();
    wholeWorker.join();
    EXPECT_EQ(result.status, HttpOutcome::Stopped);
    EXPECT_EQ(ReadFile(whole).size(), 100u);
}

}  // namespace
}  // namespace Tav::Launcher

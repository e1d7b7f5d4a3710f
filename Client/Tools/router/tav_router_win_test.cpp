// tav-router.exe as a Windows process on loopback: the router client asks it over UDP (Winsock
// on both ends) and gets its answer; the router logs the request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "Testing/temp_dir.h"
#include "Testing/windows_child.h"
#include "router/router_test_support.h"
#include "router/udp_router_client.h"

namespace Tav::Launcher {
namespace {

using Events::RouterAnswered;
using Tav::Testing::ReadFile;
using Tav::Testing::TempDir;
using Tav::Testing::WindowsChild;

TEST(TavRouterWinTest, AnswersTheRouterClientOnLoopback) {
    TempDir dir;
    WindowsChild router(TAV_ROUTER_TOOL, {L"--bind", L"127.0.0.1:0", L"--version", L"19.10.0.2", L"--maintenance"},
                        dir / "router.out");
    // "tav-router listening on 127.0.0.1:PORT" tells the port the system picked.
    const std::string prefix = "tav-router listening on 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string output;
    size_t at = std::string::npos;
    while ((at = (output = ReadFile(dir / "router.out")).find(prefix)) == std::string::npos ||
           output.find('\n', at) == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << output;
        ASSERT_FALSE(router.Wait(std::chrono::milliseconds(50))) << output;
    }
    const uint16_t port = static_cast<uint16_t>(std::stoul(output.substr(at + prefix.size())));

    EventLoop loop;
    Testing::LoopDriver driver(loop);
    Testing::EventRecorder sink;
    UdpRouterClient client(loop, {"127.0.0.1", port}, {2000, 5}, ResolveRouterAddress);
    client.Check(7, sink);
    ASSERT_TRUE(driver.RunUntil([&] { return !sink.events.empty(); }, std::chrono::seconds(30)));
    ASSERT_EQ(sink.events.size(), 1u);
    const auto* answer = std::get_if<RouterAnswered>(&sink.events[0]);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->requiredVersion, (BuildVersion{19, 10, 0, 2}));
    EXPECT_TRUE(answer->maintenance);
    EXPECT_EQ(answer->checkId, 7u);

    // The router sends its answer before it logs the request, so the line may still be coming.
    while (ReadFile(dir / "router.out").find("request from 127.0.0.1:") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(dir / "router.out");
        ASSERT_FALSE(router.Wait(std::chrono::milliseconds(50))) << ReadFile(dir / "router.out");
    }
    router.Terminate();
}

}  // namespace
}  // namespace Tav::Launcher

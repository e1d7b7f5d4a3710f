// The UDP router client against a name server that never answers, made for real in a private
// network and mount namespace (Linux only).
#include "router/udp_router_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "Testing/hung_name_resolution.h"
#include "router/router_test_support.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;
using Testing::EventRecorder;

// Destroying the client never waits for the real resolver while the DNS server never answers (the
// system resolver waits 15 s for it here).
TEST(UdpRouterClientLookupTest, DestroyingTheClientNeverWaitsForASilentDnsServer) {
    if (!Tav::Testing::CanHangNameResolution()) GTEST_SKIP() << "this machine does not allow private namespaces";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Tav::Testing::ExitAfterWithHungNameResolution([] {
                    EventLoop loop;
                    EventRecorder sink;
                    std::optional<UdpRouterClient> client;
                    client.emplace(loop, RouterAddress{"router.halvoria.test", 30584}, UdpRouterSettings{2000, 5},
                                   ResolveRouterAddress);
                    client->Check(1, sink);
                    std::this_thread::sleep_for(300ms);
                    const auto before = std::chrono::steady_clock::now();
                    client.reset();
                    const auto took = std::chrono::steady_clock::now() - before;
                    loop.RunDue();
                    std::string failures;
                    if (took > 1s) {
                        failures += "the destructor took " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                                    " ms\n";
                    }
                    if (!sink.events.empty()) failures += "a stopped check delivered an event\n";
                    return failures;
                }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Tav::Launcher

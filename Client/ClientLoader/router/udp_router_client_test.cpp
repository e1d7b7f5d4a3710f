#include "router/udp_router_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Testing/seed_corpus.h"
#include "Testing/source_path.h"
#include "router/router_server.h"
#include "router/router_test_support.h"
#include "router/udp_socket.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;
using Events::RouterAnswered;
using Testing::EventRecorder;
using Testing::LoopDriver;

constexpr uint32_t kLoopback = 0x7F000001;   // 127.0.0.1
constexpr uint32_t kLoopback2 = 0x7F000002;  // 127.0.0.2
constexpr BuildVersion kV1234{1, 2, 3, 4};
// Generous bound for anything that should happen at once; never a timing assertion.
constexpr auto kPatience = 5s;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int v : values) {
        bytes.push_back(static_cast<uint8_t>(v));
    }
    return bytes;
}

// A reply laid out by hand (not by BuildRouterReply), then scrambled.
std::vector<uint8_t> MakeReply(BuildVersion version, uint8_t maintenance, uint8_t flags = 1,
                               const char* tag = "PSRV", size_t size = 38) {
    std::vector<uint8_t> reply(std::max<size_t>(size, 38));
    const uint8_t header[12] = {0x5a, 0x13, 0xc7, 0x02, 0xee, 0x91, 0x40, 0x7b, 1, 2, 3, 4};
    std::copy(std::begin(header), std::end(header), reply.begin());
    reply[12] = 0xAF;
    reply[13] = 0x12;
    reply[14] = 0x3B;
    reply[15] = 0x72;
    reply[16] = flags;
    std::copy(tag, tag + 4, reply.begin() + 17);
    const uint32_t parts[4] = {version.major, version.minor, version.patch, version.build};
    for (int p = 0; p < 4; ++p) {
        for (int b = 0; b < 4; ++b) {
            reply[21 + 4 * p + b] = static_cast<uint8_t>(parts[p] >> (8 * b));
        }
    }
    reply[37] = maintenance;
    reply.resize(size);
    ScrambleDatagram(reply);
    return reply;
}

UdpSocket BoundSocket(uint32_t address = kLoopback, uint16_t port = 0) {
    UdpSocket socket;
    EXPECT_TRUE(socket.valid());
    EXPECT_TRUE(socket.Bind({address, port})) << "errno " << socket.lastError();
    return socket;
}

Ipv4Endpoint EndpointOf(const UdpSocket& socket) {
    const auto endpoint = socket.LocalEndpoint();
    EXPECT_TRUE(endpoint.has_value());
    return endpoint.value_or(Ipv4Endpoint{});
}

// Waits (bounded) for one datagram on `socket`.
std::optional<UdpDatagram> Await(UdpSocket& socket, std::chrono::milliseconds timeout = kPatience) {
    if (socket.WaitReadable(timeout.count()) != UdpSocket::Wait::Readable) {
        return std::nullopt;
    }
    return socket.Receive(2048);
}

UdpRouterClient::Resolver FixedResolver(std::vector<Ipv4Endpoint> endpoints) {
    return [endpoints](const RouterAddress&) { return endpoints; };
}

// --- Wire format --------------------------------------------------------------------------------

// Known answers worked out by hand from the routine, so that a routine that is merely its own
// inverse (any XOR stream is) but keys differently is caught.
TEST(RouterWireFormatTest, RequestMatchesKnownBytes) {
    const std::array<uint8_t, 12> nonce = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(BuildRouterRequest(nonce),
              Bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x09, 0x0b, 0x09,
                     0x0f, 0xaa, 0x14, 0x3c, 0x7a, 0x08, 0x5b, 0x4e, 0x5e, 0x5b}));
}

TEST(RouterWireFormatTest, ScramblingIsItsOwnInverseAndSparesShortDatagrams) {
    const std::array<uint8_t, 12> nonce = {0xde, 0xad, 0xbe, 0xef, 0x10, 0x32,
                                           0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    std::vector<uint8_t> request = BuildRouterRequest(nonce);
    ASSERT_EQ(request.size(), kRouterRequestSize);
    std::vector<uint8_t> twice = request;
    ScrambleDatagram(twice);
    EXPECT_NE(twice, request);
    ScrambleDatagram(twice);
    EXPECT_EQ(twice, request);

    std::vector<uint8_t> eight = Bytes({9, 8, 7, 6, 5, 4, 3, 2});
    ScrambleDatagram(eight);
    EXPECT_EQ(eight, Bytes({9, 8, 7, 6, 5, 4, 3, 2}));
}

struct ReplyCase {
    const char* name;
    std::vector<uint8_t> datagram;
    std::optional<RouterAnswer> expected;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ParseRouterReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ParseRouterReplyTest, AcceptsOnlyWellFormedReplies) {
    EXPECT_EQ(ParseRouterReply(GetParam().datagram), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRouterReplyTest,
    ::testing::Values(
        ReplyCase{"KnownBytes", Bytes({0x5a, 0x13, 0xc7, 0x02, 0xee, 0x91, 0x40, 0x7b, 0x3b, 0xb9,
                                       0x3f, 0xb9, 0x91, 0xad, 0x7b, 0xb3, 0x43, 0x93, 0x17, 0x97,
                                       0x10, 0xd4, 0x48, 0xc9, 0x4a, 0xc1, 0x4c, 0xcd, 0x4e, 0xcf,
                                       0x50, 0xd1, 0x52, 0xd1, 0x54, 0xd5, 0x56, 0xd6}),
                  RouterAnswer{{19, 10, 0, 2}, true}},
        ReplyCase{"MaintenanceOff", MakeReply(kV1234, 0), RouterAnswer{kV1234, false}},
        ReplyCase{"AnyNonZeroMaintenance", MakeReply(kV1234, 0x80), RouterAnswer{kV1234, true}},
        ReplyCase{"OtherFlagBitsAllowed", MakeReply(kV1234, 0, 0xFF), RouterAnswer{kV1234, false}},
        ReplyCase{"LargestParts", MakeReply({0xFFFFFFFF, 0x01000000, 0, 0x00010000}, 0),
                  RouterAnswer{{0xFFFFFFFF, 0x01000000, 0, 0x00010000}, false}},
        ReplyCase{"TrailingBytesIgnored", MakeReply(kV1234, 1, 1, "PSRV", 200),
                  RouterAnswer{kV1234, true}},
        ReplyCase{"ThirtySevenBytes", MakeReply(kV1234, 0, 1, "PSRV", 37), std::nullopt},
        ReplyCase{"FlagBitZeroClear", MakeReply(kV1234, 0, 2), std::nullopt},
        ReplyCase{"RequestTagInReply", MakeReply(kV1234, 0, 1, "QERV"), std::nullopt},
        ReplyCase{"Empty", {}, std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(RouterWireFormatTest, WrongMagicIsNoReply) {
    std::vector<uint8_t> reply = MakeReply(kV1234, 0);
    ScrambleDatagram(reply);
    reply[15] ^= 1;
    ScrambleDatagram(reply);
    EXPECT_EQ(ParseRouterReply(reply), std::nullopt);
}

// What the test router sends is what the client reads; a request is recognised, and a reply is
// not taken for one.
TEST(RouterWireFormatTest, ServerRepliesRoundTrip) {
    const std::array<uint8_t, 12> nonce = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> request = BuildRouterRequest(nonce);
    EXPECT_EQ(ParseRouterRequest(request), nonce);
    const std::vector<uint8_t> reply = BuildRouterReply(nonce, RouterAnswer{kV1234, true});
    EXPECT_EQ(ParseRouterReply(reply), (RouterAnswer{kV1234, true}));
    EXPECT_EQ(ParseRouterRequest(reply), std::nullopt);
    std::vector<uint8_t> longer = request;
    longer.push_back(0);
    EXPECT_EQ(ParseRouterRequest(longer), std::nullopt);
}

// The fuzzer's seeds are named after their defect; only the "valid..." ones are replies.
TEST(RouterReplySeedsTest, BehaveAsNamed) {
    Tav::Testing::ExpectSeedsBehaveAsNamed(
        Tav::Testing::SourceFolder(__FILE__) / "testdata/router_reply",
        [](std::string_view bytes) {
            const std::vector<uint8_t> datagram(bytes.begin(), bytes.end());
            return ParseRouterReply(datagram).has_value();
        });
}

TEST(ResolveRouterAddressTest, NumericAndLocalNamesGiveEachAddressOnce) {
    EXPECT_EQ(ResolveRouterAddress({"127.0.0.2", 4242}),
              (std::vector<Ipv4Endpoint>{{kLoopback2, 4242}}));
    const std::vector<Ipv4Endpoint> local = ResolveRouterAddress({"localhost", 30584});
    EXPECT_EQ(std::count(local.begin(), local.end(), Ipv4Endpoint{kLoopback, 30584}), 1);
    for (size_t i = 0; i < local.size(); ++i) {
        for (size_t j = i + 1; j < local.size(); ++j) {
            EXPECT_NE(local[i], local[j]);
        }
    }
}

// Each endpoint once, in the resolver's order: a duplicate would get extra turns in the attempts.
TEST(RouterEndpointsTest, KeepsTheFirstOfEachAddressInOrder) {
    const uint32_t a = 0x0A000001;
    const uint32_t b = 0x0A000002;
    const uint32_t c = 0xC0A80001;
    const std::vector<uint32_t> addresses = {b, a, b, c, a, a};
    EXPECT_EQ(RouterEndpoints(addresses, 30584),
              (std::vector<Ipv4Endpoint>{{b, 30584}, {a, 30584}, {c, 30584}}));
    EXPECT_EQ(RouterEndpoints({}, 30584), std::vector<Ipv4Endpoint>{});
}

// --- The client against real sockets ------------------------------------------------------------

class UdpRouterClientTest : public ::testing::Test {
protected:
    const RouterAnswered* OnlyAnswer() {
        EXPECT_EQ(sink_.events.size(), 1u);
        return sink_.events.size() == 1 ? std::get_if<Events::RouterAnswered>(&sink_.events[0])
                                        : nullptr;
    }
    const Events::RouterUnreachable* OnlyUnreachable() {
        EXPECT_EQ(sink_.events.size(), 1u);
        return sink_.events.size() == 1 ? std::get_if<Events::RouterUnreachable>(&sink_.events[0])
                                        : nullptr;
    }
    bool RunUntilEvent(std::chrono::milliseconds timeout = kPatience) {
        return driver_.RunUntil([this] { return !sink_.events.empty(); }, timeout);
    }

    EventLoop loop_;
    LoopDriver driver_{loop_};
    EventRecorder sink_;
};

TEST_F(UdpRouterClientTest, AnswerFromTheTestRouterArrivesWithTheCheckId) {
    UdpSocket socket = BoundSocket();
    const Ipv4Endpoint endpoint = EndpointOf(socket);
    std::vector<std::string> log;
    RouterServer server(
        std::move(socket),
        [] {
            return RouterDecision{RouterAnswer{{19, 10, 0, 2}, true}, {}};
        },
        [&log](const std::string& line) { log.push_back(line); });
    std::jthread serving([&server](std::stop_token stop) {
        while (!stop.stop_requested() && server.ServeOnce(20)) {
        }
    });

    UdpRouterClient client(loop_, {"router.test", endpoint.port}, {2000, 5},
                           FixedResolver({endpoint}));
    client.Check(42, sink_);
    ASSERT_TRUE(RunUntilEvent());
    const RouterAnswered* answer = OnlyAnswer();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->requiredVersion, (BuildVersion{19, 10, 0, 2}));
    EXPECT_TRUE(answer->maintenance);
    EXPECT_EQ(answer->checkId, 42u);
    serving.request_stop();
    serving.join();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], ::testing::MatchesRegex(
                            "request from 127\\.0\\.0\\.1:[0-9]+: required 19\\.10\\.0\\.2, "
                            "maintenance true"));
}

TEST_F(UdpRouterClientTest, NothingToAskIsUnreachableAtOnce) {
    UdpRouterClient noAddress(loop_, {"router.test", 1}, {2000, 5}, FixedResolver({}));
    noAddress.Check(1, sink_);
    ASSERT_TRUE(RunUntilEvent());
    const auto* unreachable = OnlyUnreachable();
    ASSERT_NE(unreachable, nullptr);
    EXPECT_EQ(unreachable->checkId, 1u);

    sink_.events.clear();
    UdpSocket router = BoundSocket();
    UdpRouterClient noAttempts(loop_, {"router.test", 1}, {2000, 0},
                               FixedResolver({EndpointOf(router)}));
    noAttempts.Check(2, sink_);
    ASSERT_TRUE(RunUntilEvent());
    unreachable = OnlyUnreachable();
    ASSERT_NE(unreachable, nullptr);
    EXPECT_EQ(unreachable->checkId, 2u);
    EXPECT_EQ(Await(router, 0ms), std::nullopt) << "no request without an attempt";
}

// A router that never answers gets exactly the configured number of requests, each with a nonce
// of its own, and then the check ends as unreachable. The requests are all in the router's
// socket by the time the event arrives, so counting them needs no timing.
TEST_F(UdpRouterClientTest, SilentRouterGetsEachAttemptOnceThenIsUnreachable) {
    UdpSocket router = BoundSocket();
    UdpRouterClient client(loop_, {"router.test", 1}, {50, 4}, FixedResolver({EndpointOf(router)}));
    client.Check(11, sink_);
    ASSERT_TRUE(RunUntilEvent());
    const auto* unreachable = OnlyUnreachable();
    ASSERT_NE(unreachable, nullptr);
    EXPECT_EQ(unreachable->checkId, 11u);

    std::set<std::array<uint8_t, kRouterNonceSize>> nonces;
    int requests = 0;
    while (const std::optional<UdpDatagram> request = Await(router, 0ms)) {
        ++requests;
        const auto nonce = ParseRouterRequest(request->bytes);
        ASSERT_TRUE(nonce.has_value());
        nonces.insert(*nonce);
    }
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(nonces.size(), 4u) << "every attempt has a fresh nonce";
}

// A resolver that blocks (a dead DNS server) until the test lets it go, or for ten seconds.
class BlockingResolver {
public:
    UdpRouterClient::Resolver Function(std::vector<Ipv4Endpoint> later) {
        return [this, later](const RouterAddress&) {
            std::unique_lock lock(mutex_);
            if (calls_++ == 0) {
                blocked_ = true;
                changed_.notify_all();
                changed_.wait_for(lock, 10s, [this] { return released_; });
                returned_ = true;
                changed_.notify_all();
                return std::vector<Ipv4Endpoint>{};
            }
            return later;
        };
    }
    void AwaitBlocked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return blocked_; });
    }
    // The blocked call runs on a thread the client leaves behind: it must be done with this
    // object before the object goes.
    void AwaitReturned() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return returned_; });
    }
    // Whether the blocked call has returned (released, or after its ten seconds).
    bool Returned() {
        std::lock_guard lock(mutex_);
        return returned_;
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool blocked_ = false;
    bool released_ = false;
    bool returned_ = false;
};

// A new check while the earlier one is stuck in name resolution: Check returns while the
// resolver is still blocked (it never waits for the abandoned worker on the UI thread), the new
// check answers, and the abandoned one, once the resolver lets go, delivers nothing.
TEST_F(UdpRouterClientTest, NewCheckNeverWaitsForAWorkerStuckInTheResolver) {
    UdpSocket router = BoundSocket();
    BlockingResolver resolver;
    std::optional<UdpRouterClient> client;
    client.emplace(loop_, RouterAddress{"router.test", 1}, UdpRouterSettings{5000, 5},
                   resolver.Function({EndpointOf(router)}));
    client->Check(1, sink_);
    resolver.AwaitBlocked();

    const auto before = std::chrono::steady_clock::now();
    client->Check(2, sink_);
    const auto uiTime = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(resolver.Returned()) << "Check waited for the resolver";
    RecordProperty("check_ui_time_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(uiTime)
                                        .count()));

    const std::optional<UdpDatagram> request = Await(router);
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(router.SendTo(request->from, MakeReply(kV1234, 0)));
    ASSERT_TRUE(RunUntilEvent());
    resolver.Release();
    resolver.AwaitReturned();
    client.reset();  // joins the abandoned worker, which has nothing to post
    loop_.RunDue();
    const RouterAnswered* answer = OnlyAnswer();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->checkId, 2u);
}

// The launcher's exit destroys the client: a check stuck in name resolution (a dead DNS server)
// must not hold it. The lookup is left behind and its late answer goes nowhere.
TEST_F(UdpRouterClientTest, DestroyingTheClientNeverWaitsForTheResolver) {
    UdpSocket router = BoundSocket();
    BlockingResolver resolver;
    std::optional<UdpRouterClient> client;
    client.emplace(loop_, RouterAddress{"router.test", 1}, UdpRouterSettings{5000, 5},
                   resolver.Function({EndpointOf(router)}));
    client->Check(1, sink_);
    resolver.AwaitBlocked();

    const auto before = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(resolver.Returned()) << "the destructor waited for the resolver";
    resolver.Release();
    resolver.AwaitReturned();
    loop_.RunDue();
    EXPECT_TRUE(sink_.events.empty());
}

// One bad datagram the router (or someone else) sends back instead of a reply.
struct BadReplyCase {
    const char* name;
    std::vector<uint8_t> datagram;
    bool fromAnotherPort;
};

void PrintTo(const BadReplyCase& c, std::ostream* os) { *os << c.name; }

class BadReplyTest : public UdpRouterClientTest,
                     public ::testing::WithParamInterface<BadReplyCase> {};

// A bad datagram neither ends the attempt nor counts as an answer: a valid reply that follows it
// within the same (single) attempt is taken, and without one the router is unreachable once the
// deadline has passed.
TEST_P(BadReplyTest, IsIgnoredUntilTheDeadline) {
    for (const bool thenValid : {true, false}) {
        SCOPED_TRACE(thenValid ? "then a valid reply" : "alone");
        sink_.events.clear();
        UdpSocket router = BoundSocket();
        UdpSocket stranger = BoundSocket();
        UdpRouterClient client(loop_, {"router.test", 1}, {thenValid ? 5000 : 300, 1},
                               FixedResolver({EndpointOf(router)}));
        client.Check(9, sink_);
        const std::optional<UdpDatagram> request = Await(router);
        ASSERT_TRUE(request.has_value());
        ASSERT_TRUE(ParseRouterRequest(request->bytes).has_value());

        UdpSocket& badSender = GetParam().fromAnotherPort ? stranger : router;
        ASSERT_TRUE(badSender.SendTo(request->from, GetParam().datagram));
        if (thenValid) {
            ASSERT_TRUE(router.SendTo(request->from, MakeReply(kV1234, 0)));
        }
        ASSERT_TRUE(RunUntilEvent());
        if (thenValid) {
            const RouterAnswered* answer = OnlyAnswer();
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(answer->requiredVersion, kV1234);
        } else {
            const auto* unreachable = OnlyUnreachable();
            ASSERT_NE(unreachable, nullptr);
            EXPECT_EQ(unreachable->checkId, 9u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadReplyTest,
    ::testing::Values(BadReplyCase{"ThirtySevenBytes", MakeReply({9, 9, 9, 9}, 0, 1, "PSRV", 37),
                                   false},
                      BadReplyCase{"FlagTwo", MakeReply({9, 9, 9, 9}, 0, 2), false},
                      BadReplyCase{"RequestTag", MakeReply({9, 9, 9, 9}, 0, 1, "QERV"), false},
                      BadReplyCase{"OneByte", Bytes({1}), false},
                      BadReplyCase{"ValidReplyFromAnotherPort", MakeReply({9, 9, 9, 9}, 0), true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Two addresses, the first one asked chosen at random: the attempts alternate between them. The
// router at 127.0.0.2 never answers; the one at 127.0.0.1 answers its second request only, so
// the order is either 1, 2, 1 or 2, 1, 2, 1.
TEST_F(UdpRouterClientTest, TwoAddressesAreAskedInTurn) {
    UdpSocket answering = BoundSocket(kLoopback);
    const uint16_t port = EndpointOf(answering).port;
    UdpSocket silent;
    ASSERT_TRUE(silent.Bind({kLoopback2, port})) << "errno " << silent.lastError();

    UdpRouterClient client(loop_, {"router.test", port}, {300, 5},
                           FixedResolver({{kLoopback, port}, {kLoopback2, port}}));
    client.Check(3, sink_);

    std::string order;  // '1' and '2' per request seen
    int answeringSeen = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (sink_.events.empty() && std::chrono::steady_clock::now() < deadline) {
        if (auto request = Await(answering, 10ms)) {
            order += '1';
            if (++answeringSeen == 2) {
                ASSERT_TRUE(answering.SendTo(request->from, MakeReply(kV1234, 0)));
            }
        }
        if (Await(silent, 10ms)) {
            order += '2';
        }
        loop_.RunDue();
    }
    EXPECT_THAT(order, ::testing::AnyOf("121", "2121"));
    const RouterAnswered* answer = OnlyAnswer();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->checkId, 3u);
}

// Check 8 replaces check 7 while 7 waits for its reply: only 8 is ever delivered, even though
// the router then answers both requests.
TEST_F(UdpRouterClientTest, ReplacedCheckNeverDelivers) {
    UdpSocket router = BoundSocket();
    std::optional<UdpRouterClient> client;
    client.emplace(loop_, RouterAddress{"router.test", 1}, UdpRouterSettings{5000, 5},
                   FixedResolver({EndpointOf(router)}));
    client->Check(7, sink_);
    const std::optional<UdpDatagram> first = Await(router);
    ASSERT_TRUE(first.has_value());

    client->Check(8, sink_);
    const std::optional<UdpDatagram> second = Await(router);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(router.SendTo(first->from, MakeReply({7, 7, 7, 7}, 0)));
    ASSERT_TRUE(router.SendTo(second->from, MakeReply({8, 8, 8, 8}, 0)));

    ASSERT_TRUE(RunUntilEvent());
    client.reset();  // no worker is left that could post
    loop_.RunDue();
    const RouterAnswered* answer = OnlyAnswer();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->checkId, 8u);
    EXPECT_EQ(answer->requiredVersion, (BuildVersion{8, 8, 8, 8}));
}

// Destroying the client while its check waits for a reply stops the worker at its next 100 ms
// slice, not at the 10 s deadline, and nothing is delivered.
TEST_F(UdpRouterClientTest, DestroyingTheClientStopsTheWaitAndDeliversNothing) {
    UdpSocket router = BoundSocket();
    std::optional<UdpRouterClient> client;
    client.emplace(loop_, RouterAddress{"router.test", 1}, UdpRouterSettings{10000, 5},
                   FixedResolver({EndpointOf(router)}));
    client->Check(5, sink_);
    const std::optional<UdpDatagram> request = Await(router);
    ASSERT_TRUE(request.has_value());

    const auto before = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

    // A reply that comes too late finds nobody.
    ASSERT_TRUE(router.SendTo(request->from, MakeReply(kV1234, 0)));
    loop_.RunDue();
    EXPECT_TRUE(sink_.events.empty());
}

}  // namespace
}  // namespace Tav::Launcher

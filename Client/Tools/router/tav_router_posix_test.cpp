// The tav-router tool as a process: what it prints, what it answers, what it ignores, and how it
// ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "Testing/child_process.h"
#include "Testing/temp_dir.h"
#include "router/router_server.h"
#include "router/router_test_support.h"
#include "router/udp_router_client.h"
#include "router/udp_socket.h"


namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;
// Upper bound for every wait on the router here: its log lines, a reply in Ask, and the client's
// event loop.
constexpr auto kPatience = 5s;
constexpr uint32_t kLoopback = 0x7F000001;

// tav-router with its standard output and error on one pipe.
class RouterProcess : public Tav::Testing::ChildProcess {
public:
    // The caller's arguments follow the tool path that WithTool puts first.
    explicit RouterProcess(std::vector<std::string> args)
        : ChildProcess(WithTool(std::move(args))) {}

    // The port from the "listening on" line.
    uint16_t ListeningPort() {
        // The listening line has to be the first thing the router prints, because only one line is
        // read here.
        const std::optional<std::string> line = ReadLine();
        std::smatch match;
        if (!line ||
            !std::regex_match(*line, match,
                              std::regex("tav-router listening on 127\\.0\\.0\\.1:(\\d+)"))) {
            // Returning 0 on a missing or different line lets each test stop at its own
            // ASSERT_NE(port, 0) and still show this message.
            ADD_FAILURE() << "no listening line: " << line.value_or("(none)");
            return 0;
        }
        return static_cast<uint16_t>(std::stoi(match[1]));
    }

private:
    // Puts the path from TAV_ROUTER_TOOL in front, so the argument list handed to ChildProcess
    // begins with the program itself.
    static std::vector<std::string> WithTool(std::vector<std::string> args) {
        args.insert(args.begin(), TAV_ROUTER_TOOL);
        return args;
    }
};

// Port 0 lets the system pick a free port, so tests running side by side do not collide.
UdpSocket ClientSocket() {
    UdpSocket socket;
    EXPECT_TRUE(socket.Bind({kLoopback, 0}));
    return socket;
}

std::vector<uint8_t> Request() {
    return BuildRouterRequest({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
}

// The answer to one request from `socket`, or nothing when none came within `timeout`.
std::optional<RouterAnswer> Ask(UdpSocket& socket, uint16_t port,
                                std::chrono::milliseconds timeout = kPatience) {
    EXPECT_TRUE(socket.SendTo({kLoopback, port}, Request()));
    // With no datagram before the timeout, the request counts as unanswered. A datagram that
    // ParseRouterReply rejects also gives nullopt below.
    if (socket.WaitReadable(timeout.count()) != UdpSocket::Wait::Readable) {
        return std::nullopt;
    }
    const std::optional<UdpDatagram> reply = socket.Receive(2048);
    return reply ? ParseRouterReply(reply->bytes) : std::nullopt;
}

// Drives the real UdpRouterClient against the process, so both ends of the wire format are checked
// together. The check id 11 must come back unchanged in the event.
TEST(TavRouterTest, AnswersTheLauncherClientAndStopsOnSigterm) {
    RouterProcess router({"--bind", "127.0.0.1:0", "--version", "19.10.0.2", "--maintenance"});
    const uint16_t port = router.ListeningPort();
    ASSERT_NE(port, 0);

    EventLoop loop;
    Testing::LoopDriver driver(loop);
    Testing::EventRecorder sink;
    UdpRouterClient client(loop, {"127.0.0.1", port}, {2000, 5}, ResolveRouterAddress);
    client.Check(11, sink);
    ASSERT_TRUE(driver.RunUntil([&] { return !sink.events.empty(); }, kPatience));
    // The router answers before it logs, so by the time the client's event arrives this line is at
    // most a read away.
    const std::optional<std::string> logged = router.ReadLine();
    ASSERT_TRUE(logged.has_value());
    EXPECT_THAT(*logged, ::testing::MatchesRegex("request from 127\\.0\\.0\\.1:[0-9]+: required "
                                                 "19\\.10\\.0\\.2, maintenance true"));
    ASSERT_EQ(sink.events.size(), 1u);
    const auto* answer = std::get_if<Events::RouterAnswered>(&sink.events[0]);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->requiredVersion, (BuildVersion{19, 10, 0, 2}));
    EXPECT_TRUE(answer->maintenance);
    EXPECT_EQ(answer->checkId, 11u);

    // SIGTERM must give a clean exit: status 0, and "tav-router stopped" as the only output left
    // on the pipe.
    router.Signal(SIGTERM);
    std::string rest;
    EXPECT_EQ(router.Finish(&rest), 0);
    EXPECT_EQ(rest, "tav-router stopped\n");
}

// Whatever arrives, the router stays up, answers nothing that is not a request, and still
// answers the next real one.
TEST(TavRouterTest, MalformedDatagramsAreLoggedAndIgnored) {
    RouterProcess router({"--bind", "127.0.0.1:0", "--version", "1.2.3.4"});
    const uint16_t port = router.ListeningPort();
    ASSERT_NE(port, 0);

    // Each of these two inputs changes one byte, at offset 12 or 16, between two ScrambleDatagram
    // passes, so the change is not made to the bytes exactly as sent. Both must be refused like
    // the rest.
    std::vector<uint8_t> wrongMagic = Request();
    ScrambleDatagram(wrongMagic);
    wrongMagic[12] ^= 0x80;
    ScrambleDatagram(wrongMagic);
    std::vector<uint8_t> wrongKind = Request();
    ScrambleDatagram(wrongKind);
    wrongKind[16] = 2;
    ScrambleDatagram(wrongKind);
    // One byte too many or too few: only the exact length of a request is accepted.
    std::vector<uint8_t> longer = Request();
    longer.push_back(0);
    std::vector<uint8_t> shorter = Request();
    shorter.pop_back();
    // The empty datagram and the maximum-size one test the size extremes. A well-formed reply
    // tests a valid message of the wrong direction.
    const std::vector<std::vector<uint8_t>> malformed = {
        {},
        {0x00},
        shorter,
        longer,
        wrongMagic,
        wrongKind,
        BuildRouterReply({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {{1, 2, 3, 4}, false}),
        std::vector<uint8_t>(1500, 0xFF),
        std::vector<uint8_t>(65507, 0x5A),  // the largest UDP payload over IPv4
    };
    UdpSocket socket = ClientSocket();
    for (const std::vector<uint8_t>& datagram : malformed) {
        // Sends one datagram at a time and waits for its log line, so each "ignored N bytes" line
        // can be checked against the size of that datagram.
        ASSERT_TRUE(socket.SendTo({kLoopback, port}, datagram));
        const std::optional<std::string> line = router.ReadLine();
        ASSERT_TRUE(line.has_value()) << datagram.size() << " bytes";
        EXPECT_THAT(*line, ::testing::MatchesRegex("ignored " + std::to_string(datagram.size()) +
                                                   " bytes from 127\\.0\\.0\\.1:[0-9]+: not a "
                                                   "router request"));
        // A reply would have been sent before the line was written.
        EXPECT_EQ(socket.WaitReadable(0), UdpSocket::Wait::TimedOut);
    }
    // After every malformed datagram, a real request still gets the answer set by --version, which
    // shows the router is still serving.
    EXPECT_EQ(Ask(socket, port), (RouterAnswer{{1, 2, 3, 4}, false}));

    router.Signal(SIGINT);
    std::string rest;
    EXPECT_EQ(router.Finish(&rest), 0);
    EXPECT_THAT(rest, ::testing::EndsWith("tav-router stopped\n"));
}

// The file is read for every request: edits show at once, and a broken file silences the router.
TEST(TavRouterTest, RouterFileIsFollowedWhileRunning) {
    // Each WriteFile below replaces the whole file between requests. A change shows up in the very
    // next answer, without a restart.
    Tav::Testing::TempDir dir;
    const auto path = dir / "router.txt";
    Tav::Testing::WriteFile(path, "required=1.2.3.4\n");
    RouterProcess router({"--bind", "127.0.0.1:0", "--router-file", path.string()});
    const uint16_t port = router.ListeningPort();
    ASSERT_NE(port, 0);
    UdpSocket socket = ClientSocket();

    EXPECT_EQ(Ask(socket, port), (RouterAnswer{{1, 2, 3, 4}, false}));
    Tav::Testing::WriteFile(path, "# edited\nrequired=2.0.0.0\nmaintenance=true\n");
    EXPECT_EQ(Ask(socket, port), (RouterAnswer{{2, 0, 0, 0}, true}));

    // "later" is not a valid maintenance value, which makes the whole file invalid.
    Tav::Testing::WriteFile(path, "required=2.0.0.0\nmaintenance=later\n");
    ASSERT_TRUE(socket.SendTo({kLoopback, port}, Request()));
    std::string log;
    std::optional<std::string> line;
    // Lines are gathered until the one with "no answer". If ReadLine gives nothing first, the
    // assertion below fails and prints what was logged so far.
    while ((line = router.ReadLine()) && line->find("no answer") == std::string::npos) {
        log += *line + "\n";
    }
    ASSERT_TRUE(line.has_value()) << log;
    EXPECT_THAT(*line, ::testing::HasSubstr("no answer (router file missing or invalid)"));
    EXPECT_EQ(socket.WaitReadable(0), UdpSocket::Wait::TimedOut);
    // The second request's log line and the complaint about the file come before the "no answer"
    // line.
    EXPECT_THAT(log, ::testing::HasSubstr("required 2.0.0.0, maintenance true"));
    EXPECT_THAT(log, ::testing::HasSubstr("is missing or invalid"));
}

TEST(TavRouterTest, SilentRouterLogsButNeverAnswers) {
    // With --silent and no --version or --router-file, the router still starts; the
    // "NoAnswerGiven" case below shows that without any of them it refuses.
    RouterProcess router({"--bind", "127.0.0.1:0", "--silent"});
    const uint16_t port = router.ListeningPort();
    ASSERT_NE(port, 0);
    UdpSocket socket = ClientSocket();
    ASSERT_TRUE(socket.SendTo({kLoopback, port}, Request()));
    const std::optional<std::string> line = router.ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_THAT(*line, ::testing::MatchesRegex(
                           "request from 127\\.0\\.0\\.1:[0-9]+: no answer \\(silent\\)"));
    EXPECT_EQ(socket.WaitReadable(0), UdpSocket::Wait::TimedOut);
}

// One router command line that must be refused. It holds the exit code expected and a piece of the
// message that must appear in the output.
struct BadCommandLine {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* says;
};

// Makes gtest show the case name in failure output, instead of a dump of the struct's bytes.
void PrintTo(const BadCommandLine& c, std::ostream* os) { *os << c.name; }

class TavRouterCommandLineTest : public ::testing::TestWithParam<BadCommandLine> {};

// No signal is sent: these arguments must make the router exit on its own.
TEST_P(TavRouterCommandLineTest, RefusesToStart) {
    RouterProcess router(GetParam().args);
    std::string output;
    EXPECT_EQ(router.Finish(&output), GetParam().exitCode);
    EXPECT_THAT(output, ::testing::HasSubstr(GetParam().says));
}

// The name of each case becomes the suffix of its test name, for example
// Cases/TavRouterCommandLineTest.RefusesToStart/BadVersion.
INSTANTIATE_TEST_SUITE_P(
    Cases, TavRouterCommandLineTest,
    ::testing::Values(
        BadCommandLine{"NoAnswerGiven", {"--bind", "127.0.0.1:0"}, 2, "give --version"},
        BadCommandLine{"BadVersion", {"--version", "1.2.3"}, 2, "is not a build version"},
        BadCommandLine{
            "VersionAndFile", {"--version", "1.2.3.4", "--router-file", "r.txt"}, 2, "not both"},
        BadCommandLine{"MaintenanceWithFile",
                       {"--router-file", "r.txt", "--maintenance"},
                       2,
                       "--maintenance goes with --version"},
        BadCommandLine{"BindWithoutPort",
                       {"--bind", "127.0.0.1", "--version", "1.2.3.4"},
                       2,
                       "--bind needs HOST:PORT"},
        BadCommandLine{"BindPortTooLarge",
                       {"--bind", "127.0.0.1:65536", "--version", "1.2.3.4"},
                       2,
                       "--bind needs HOST:PORT"},
        BadCommandLine{"UnknownOption", {"--version", "1.2.3.4", "--loud"}, 2, "usage:"},
        BadCommandLine{"MissingValue", {"--version"}, 2, "usage:"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The port is held by this test's own socket while the router tries to bind it. Exit code 1 is
// kept apart from 2, which means wrong arguments.
TEST(TavRouterTest, PortInUseIsAClearFailure) {
    UdpSocket taken = ClientSocket();
    const uint16_t port = taken.LocalEndpoint().value_or(Ipv4Endpoint{}).port;
    RouterProcess router({"--bind", "127.0.0.1:" + std::to_string(port), "--version", "1.2.3.4"});
    std::string output;
    EXPECT_EQ(router.Finish(&output), 1);
    EXPECT_THAT(output, ::testing::HasSubstr("cannot bind 127.0.0.1:" + std::to_string(port)));
}

}  // namespace
}  // namespace Tav::Launcher

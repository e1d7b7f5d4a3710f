/*
 * Tests WinHttpClient in four groups: URL admission, the proxy list derived from browser settings,
 * the error sentences, and request behaviour against a scripted loopback server and, when the
 * environment names one, a real web server. FaultServer accepts each connection on its own thread,
 * reads one request head, records it, hands a FaultConnection to the test's script and then closes
 * the socket. Every client is built with an explicit proxy source, so results never depend on the
 * machine's own proxy settings. The fixture-based tests skip themselves unless TAV_NGINX_URL and
 * TAV_NGINX_ROOT are set.
 */
#include "http/win_http_client_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_download.h"
#include "http/proxy_configurations_win.h"
#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;

// Collects a body; remembers the head it came with and how many blocks there were.
struct Collector {
    // Every block is appended in arrival order, so a test can compare the result byte for byte
    // with the expected body.
    std::string body;
    // The number of callback calls: 0 shows that no byte of a rejected answer reached the caller,
    // and more than 1 shows that a body was split across reads.
    int blocks = 0;
    // Overwritten on every block, so it holds the head passed with the last block and stays
    // default-constructed when no block arrived.
    HttpResponseHead head;

    // The callback captures this, so the Collector must outlive every Get that uses it; it always
    // returns true, so the body is read to its end.
    HttpBodyCallback Callback() {
        return [this](const HttpResponseHead& h, std::span<const char> block) {
            head = h;
            ++blocks;
            body.append(block.data(), block.size());
            return true;
        };
    }
};

// An unset variable and one set to empty both give "", and the fixture skips on either.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// No proxy at all: the tests must not depend on the prefix's settings.
WinHttpClient::ProxySource DirectOnly() {
    // A single configuration built with its defaults, so only index 0 exists and
    // LastGoodProxyIndex can never move away from it.
    return [] { return std::vector<ProxyConfiguration>{ProxyConfiguration{}}; };
}

// --- a scriptable fault server on Winsock loopback ---------------------------------------------

class FaultConnection {
public:
    // closing_ is a reference to the server's flag, so a connection must not outlive its
    // FaultServer; Serve keeps each one on its own stack.
    FaultConnection(SOCKET socket, std::string request, const std::atomic<bool>& closing)
        : socket_(socket), request_(std::move(request)), closing_(closing) {}

    // The request line's path, without the query.
    [[nodiscard]] std::string Path() const {
        // Takes the text between the first and second spaces of the request line and cuts it at
        // '?'; "GET /part?secret=1 HTTP/1.1" gives "/part".
        const std::size_t start = request_.find(' ') + 1;
        const std::string target = request_.substr(start, request_.find(' ', start) - start);
        return target.substr(0, target.find('?'));
    }
    [[nodiscard]] const std::string& Request() const { return request_; }
    // False once the peer is gone.
    bool Send(std::string_view bytes) {
        // send may take fewer bytes than offered, so the loop resends the rest; a result of 0 or
        // less ends it with false, which lets the /slow script stop once the client has closed.
        while (!bytes.empty()) {
            const int sent = ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Says nothing until the server is destroyed.
    void Stall() {
        while (!closing_.load()) std::this_thread::sleep_for(10ms);
    }

private:
    SOCKET socket_;
    std::string request_;
    // Read by Stall to end a silent connection when the server is destroyed.
    const std::atomic<bool>& closing_;
};

// Accepts connections on 127.0.0.1, reads one request head from each, lets the script answer,
// then closes the connection (so a body without a length ends there).
class FaultServer {
public:
    using Script = std::function<void(FaultConnection&)>;

    // The address is value-initialized, so its port is 0 and the system picks a free one;
    // getsockname then reads the chosen port back into the same structure.
    explicit FaultServer(Script script) : script_(std::move(script)) {
        WSADATA data;
        // Paired with the WSACleanup in the destructor, so each server keeps Winsock started for
        // its whole life.
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("no Winsock");
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Bound to loopback only, so nothing outside the machine can connect.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (listener_ == INVALID_SOCKET || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the fault server cannot listen");
        }
        // The port comes back in network byte order.
        port_ = ntohs(address.sin_port);
        // Started last, after the listener is ready and port_ is set.
        acceptor_ = std::thread([this] { Accept(); });
    }
    // Raising the flag first ends every Readable loop within about 20 ms; the acceptor is joined
    // before connections_ is walked because it is the only thread that appends to it, and Stall
    // returns on the same flag so the connection threads can be joined too.
    ~FaultServer() {
        closing_.store(true);
        acceptor_.join();
        for (std::thread& connection : connections_) connection.join();
        ::closesocket(listener_);
        ::WSACleanup();
    }
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    // No trailing slash; tests append a path that begins with "/".
    [[nodiscard]] std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, because connection threads append while tests read.
    [[nodiscard]] std::vector<std::string> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counts accepted sockets, including those whose script never answers, so a test can prove
    // that a given way was tried or not.
    [[nodiscard]] int Connections() const { return accepted_.load(); }

private:
    // Waits until `socket` can be read, or the server closes (false). Wine's closesocket does not
    // wake a thread blocked in accept or recv on the same socket, so nothing here blocks for long.
    bool Readable(SOCKET socket) const {
        // Polls with select in 20 ms slices (timeval 0 s, 20000 µs) so the closing flag is
        // rechecked; 0 means the slice ran out, above 0 readable, below 0 an error that ends the
        // wait with false.
        while (!closing_.load()) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(socket, &set);
            timeval wait{0, 20000};
            const int ready = ::select(0, &set, nullptr, nullptr, &wait);
            if (ready != 0) return ready > 0;
        }
        return false;
    }
    void Accept() {
        // Ends once the server closes or accept fails; each accepted socket gets its own serving
        // thread.
        while (Readable(listener_)) {
            const SOCKET socket = ::accept(listener_, nullptr, nullptr);
            if (socket == INVALID_SOCKET) return;
            ++accepted_;
            // Only the acceptor thread grows connections_, which is why the destructor joins it
            // before joining these threads.
            connections_.emplace_back([this, socket] { Serve(socket); });
        }
    }
    void Serve(SOCKET socket) {
        std::string request;
        char buffer[4096];
        // Reads until the blank line that ends the head; a GET carries no body, so nothing after
        // it is needed.
        while (request.find("\r\n\r\n") == std::string::npos && Readable(socket)) {
            const int got = ::recv(socket, buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // A peer that closed before finishing its head is neither recorded nor scripted; its
        // socket is still shut down and closed.
        if (request.find("\r\n\r\n") != std::string::npos) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            FaultConnection connection(socket, request, closing_);
            script_(connection);
        }
        ::shutdown(socket, SD_SEND);
        ::closesocket(socket);
    }

    Script script_;
    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    // Shared with every FaultConnection through a reference.
    std::atomic<bool> closing_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Always sends Content-Length from the body's size and Connection: close, with reason phrase "X";
// each extra header must end in "\r\n". HttpAnswer(404, "none") gives "HTTP/1.1 404
// X\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnone".
std::string HttpAnswer(int status, std::string_view body, std::string_view extraHeaders = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extraHeaders) + "Connection: close\r\n\r\n" + std::string(body);
}

// --- the URL policy, proxies and messages --------------------------------------------------------

TEST(WinHttpClientPolicyTest, RefusedUrlsNeverReachTheNetwork) {
    // Get calls the proxy source only after both admission checks pass, so a count of 0 shows that
    // every refusal happened before a proxy was chosen.
    int proxyLists = 0;
    WinHttpClient client(HttpClientSettings{}, [&] {
        ++proxyLists;
        return std::vector<ProxyConfiguration>{ProxyConfiguration{}};
    });
    const std::string refused[] = {
        "http://example.com/file?secret=1",     // plain http to a host outside this machine
        "http://10.0.0.1:80/file",              // ... also by number
        "ftp://127.0.0.1/file",                 // another scheme
        "file:///C:/file",                      //
        "127.0.0.1/file",                       // no scheme at all
        "https://user@example.com/file",        // user information
        "https://exa%6Dple.com/file",           // an escape in the host
    };
    for (const std::string& url : refused) {
        Collector body;
        // A default stop token, which can never be stopped.
        const HttpResult result = client.Get(url, 0, body.Callback(), {});
        EXPECT_EQ(result.outcome, HttpOutcome::Refused) << url;
        // The expected message names the URL only up to '?', so a query such as secret=1 never
        // appears in an error.
        const std::string display = url.substr(0, url.find('?'));
        EXPECT_EQ(result.error, "The launcher does not download " + display +
                                    ": only https is allowed, or http to a test environment or this machine.");
        EXPECT_EQ(result.head.status, 0u);
    }
    EXPECT_EQ(proxyLists, 0) << "a refused URL must not get as far as choosing a proxy";
}

TEST(WinHttpClientPolicyTest, AdmissionJudgesTheUrlAndTheOriginWinHttpSees) {
    std::vector<std::string> asked;
    HttpClientSettings settings;
    // Records each URL it is asked about and refuses any that contains "refuse".
    settings.isUrlAllowed = [&](std::string_view url) {
        asked.emplace_back(url);
        return url.find("refuse") == std::string_view::npos;
    };
    WinHttpClient client(settings, DirectOnly());
    Collector body;
    // Admitted as passed, but the origin WinHTTP cracks is judged too.
    HttpResult result = client.Get("http://refuse.example:1/x?q", 0, body.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Refused);
    asked.clear();
    result = client.Get("https://127.0.0.1:1/p?q", 0, body.Callback(), {});
    // The second check is of the origin that OriginUrl builds from the cracked scheme and host,
    // without port, path or query; this Get then fails to connect to port 1, which the test does
    // not check.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "https://127.0.0.1:1/p?q");
    EXPECT_EQ(asked[1], "https://127.0.0.1/");
    // Admitted by the settings, but nothing WinHTTP can ask for.
    for (const std::string url : {"mailto:someone", "http:///nohost", "gopher://127.0.0.1/x"}) {
        result = client.Get(url, 0, body.Callback(), {});
        EXPECT_EQ(result.outcome, HttpOutcome::Failed) << url;
        EXPECT_EQ(result.error, url + " is not a download address.");
    }
    // The default policy lets plain http to this machine through.
    WinHttpClient plain(HttpClientSettings{}, DirectOnly());
    // Every connection gets the same 200 answer with body "ok".
    FaultServer server([](FaultConnection& connection) { connection.Send(HttpAnswer(200, "ok")); });
    // Host names differing only in case are all admitted by the default policy.
    for (const std::string host : {"127.0.0.1", "localhost", "LocalHost"}) {
        Collector ok;
        result = plain.Get("http://" + host + ":" + std::to_string(server.port()) + "/x", 0, ok.Callback(), {});
        EXPECT_EQ(result.outcome, HttpOutcome::Ok) << host << ": " << result.error;
        EXPECT_EQ(ok.body, "ok");
    }
}

TEST(WinHttpProxyConfigurationsTest, DirectThenTheNamedProxyThenDiscovery) {
    // The three expected kinds; the named one carries both the proxy and its bypass list.
    const ProxyConfiguration direct{ProxyKind::Direct, {}, {}};
    const ProxyConfiguration automatic{ProxyKind::Automatic, {}, {}};
    const ProxyConfiguration named{ProxyKind::Named, "proxy.lan:3128", "<local>;*.corp"};
    struct Case {
        const char* what;
        std::optional<BrowserProxySettings> settings;
        std::vector<ProxyConfiguration> expected;
    };
    const Case cases[] = {
        {"unreadable settings", std::nullopt, {direct}},
        {"nothing set", BrowserProxySettings{}, {direct}},
        {"a named proxy", BrowserProxySettings{false, "", "proxy.lan:3128", "<local>;*.corp"}, {direct, named}},
        {"a named proxy without bypass", BrowserProxySettings{false, "", "p:1", ""},
         {direct, ProxyConfiguration{ProxyKind::Named, "p:1", ""}}},
        {"a bypass list alone names no proxy", BrowserProxySettings{false, "", "", "<local>"}, {direct}},
        {"detection", BrowserProxySettings{true, "", "", ""}, {direct, automatic}},
        {"a configuration script", BrowserProxySettings{false, "http://wpad/wpad.dat", "", ""}, {direct, automatic}},
        {"everything", BrowserProxySettings{true, "http://wpad/wpad.dat", "proxy.lan:3128", "<local>;*.corp"},
         {direct, named, automatic}},
    };
    // By the cases, direct always comes first, then the named proxy when a name is given, then
    // automatic when detection or a script is set; a bypass list without a name adds nothing.
    for (const Case& c : cases) EXPECT_EQ(ProxyConfigurationsFrom(c.settings), c.expected) << c.what;
    // The prefix's own settings read without failing, and always begin with the direct way.
    const std::vector<ProxyConfiguration> user = ProxyConfigurationsOfUser();
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(user.front(), direct);
}

TEST(DescribeWinHttpErrorTest, MessageClasses) {
    struct Case {
        uint32_t code;
        uint32_t flags;
        std::string expected;
    };
    // The common start of every secure-failure sentence.
    const std::string secure = "The secure connection to host.example failed: ";
    const Case cases[] = {
        {12038, 0, secure + "its certificate is for another name."},
        {12175, 0x10, secure + "its certificate is for another name."},
        {12037, 0, secure + "its certificate has expired or is not yet valid."},
        {12175, 0x20, secure + "its certificate has expired or is not yet valid."},
        {12045, 0, secure + "its certificate is not from a trusted authority."},
        {12175, 0x8, secure + "its certificate is not from a trusted authority."},
        {12170, 0, secure + "its certificate has been revoked."},
        {12175, 0x4, secure + "its certificate has been revoked."},
        // The name comes first when several flags are set.
        {12175, 0x10 | 0x20 | 0x8, secure + "its certificate is for another name."},
        {12175, 0, secure + "the secure handshake failed."},
        {12157, 0, secure + "the secure handshake failed."},
        {12057, 0, secure + "the secure handshake failed."},
        {12169, 0, secure + "the secure handshake failed."},
        {12179, 0, secure + "the secure handshake failed."},
        {12002, 0, "Cannot reach host.example. Check the internet connection."},
        {12029, 0, "Cannot reach host.example. Check the internet connection."},
        {12007, 0, "Cannot find host.example. Check the internet connection."},
        {12030, 0, "The connection to host.example was lost."},
        // Secure-failure flags say nothing about other errors.
        {12152, 0x10, "Downloading from host.example failed (WinHTTP error 12152)."},
    };
    // The code is printed with a failing case.
    for (const Case& c : cases) EXPECT_EQ(DescribeWinHttpError(c.code, c.flags, "host.example"), c.expected) << c.code;
}

// --- faults nginx will not make ------------------------------------------------------------------

TEST(WinHttpClientFaultTest, StatusesRedirectsAndRanges) {
    // Paths the script does not know get no answer; Serve just closes the connection.
    FaultServer server([](FaultConnection& connection) {
        const std::string path = connection.Path();
        if (path == "/302") connection.Send(HttpAnswer(302, "", "Location: /followed\r\n"));
        if (path == "/401") connection.Send(HttpAnswer(401, "login", "WWW-Authenticate: Basic realm=\"x\"\r\n"));
        if (path == "/403") connection.Send(HttpAnswer(403, "no"));
        if (path == "/404") connection.Send(HttpAnswer(404, "none"));
        if (path == "/500") connection.Send(HttpAnswer(500, "oops"));
        // The same answer as /unasked; the two differ only in the request, which asks from offset
        // 5 here and for the whole body there.
        if (path == "/elsewhere") connection.Send(HttpAnswer(206, "abc", "Content-Range: bytes 0-2/10\r\n"));
        if (path == "/unasked") connection.Send(HttpAnswer(206, "abc", "Content-Range: bytes 0-2/10\r\n"));
        if (path == "/no-range") connection.Send(HttpAnswer(206, "abc"));
        // HttpAnswer already writes Content-Length: 3, so this extra header makes two of them.
        if (path == "/two-lengths") connection.Send(HttpAnswer(200, "abc", "Content-Length: 2\r\n"));
        if (path == "/two-ranges") {
            connection.Send(HttpAnswer(206, "abc", "Content-Range: bytes 5-7/10\r\nContent-Range: bytes 5-6/10\r\n"));
        }
        if (path == "/whole") connection.Send(HttpAnswer(200, "0123456789"));
        if (path == "/part") connection.Send(HttpAnswer(206, "567", "Content-Range: bytes 5-7/10\r\n"));
        // Promises 10 bytes, sends 5, then Serve closes; the read then returns 0 with 5 received
        // against 10, which Get reports as lost part-way.
        if (path == "/short") connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
        // HTTP/1.1 without a length or chunked coding, so the head is marked close-delimited and
        // the body ends when the server closes.
        if (path == "/unframed") connection.Send("HTTP/1.1 200 OK\r\n\r\n0123");
    });
    WinHttpClient client(HttpClientSettings{}, DirectOnly());
    const std::string base = server.Url();
    struct Case {
        std::string path;
        uint64_t offset;
        HttpOutcome outcome;
        uint32_t status;
        std::string error;
    };
    const Case cases[] = {
        {"/302", 0, HttpOutcome::Failed, 302,
         "127.0.0.1 redirected the download of " + base + "/302, and the launcher does not follow redirects."},
        {"/401", 0, HttpOutcome::Failed, 401,
         "127.0.0.1 answered HTTP 401 for " + base + "/401: the download needs a login, which the launcher does not offer."},
        {"/403", 0, HttpOutcome::Refused, 403, "127.0.0.1 refused the download of " + base + "/403."},
        {"/404", 0, HttpOutcome::Failed, 404, "127.0.0.1 answered HTTP 404 for " + base + "/404."},
        {"/500", 0, HttpOutcome::Failed, 500, "127.0.0.1 answered HTTP 500 for " + base + "/500."},
        {"/elsewhere", 5, HttpOutcome::Failed, 206, "127.0.0.1 answered a range that was not asked for."},
        // A part for a request of the whole body, which would pass for all of it.
        {"/unasked", 0, HttpOutcome::Failed, 206, "127.0.0.1 answered a range that was not asked for."},
        {"/no-range", 5, HttpOutcome::Failed, 206, "127.0.0.1 answered a range that was not asked for."},
        {"/two-lengths", 0, HttpOutcome::Failed, 200,
         "127.0.0.1 answered " + base + "/two-lengths with more than one Content-Length header."},
        {"/two-ranges", 5, HttpOutcome::Failed, 206,
         "127.0.0.1 answered " + base + "/two-ranges with more than one Content-Range header."},
    };
    for (const Case& c : cases) {
        Collector body;
        // The appended query lets the expected errors, which name only base plus path, show that
        // queries are kept out of messages.
        const HttpResult result = client.Get(base + c.path + "?secret=1", c.offset, body.Callback(), {});
        EXPECT_EQ(result.outcome, c.outcome) << c.path;
        EXPECT_EQ(result.head.status, c.status) << c.path;
        EXPECT_EQ(result.error, c.error);
        // Get judges the head before reading any body, so a rejected answer never calls the
        // callback.
        EXPECT_EQ(body.blocks, 0) << c.path << ": no byte of a refused answer reaches the callback";
    }

    // A 200 for a range is Get's success; the caller notices.
    Collector whole;
    // Asks for offset 5, length 3 (Range bytes=5-7), but the server sends the whole body with 200;
    // Get still returns Ok, and the test expects IsKnownWhole to accept it.
    HttpResult result = client.Get(base + "/whole", 5, whole.Callback(), {}, 3);
    EXPECT_EQ(result.outcome, HttpOutcome::Ok);
    EXPECT_FALSE(result.head.partial);
    EXPECT_EQ(whole.body, "0123456789");
    EXPECT_TRUE(IsKnownWhole(result));

    Collector part;
    // The 206 carries Content-Range bytes 5-7/10, matching the range asked for, and a
    // Content-Length of 3.
    result = client.Get(base + "/part", 5, part.Callback(), {}, 3);
    EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
    EXPECT_TRUE(result.head.partial);
    EXPECT_EQ(result.head.contentLength, 3u);
    EXPECT_EQ(part.body, "567");

    // A body cut short fails after the received blocks went to the callback.
    Collector cut;
    result = client.Get(base + "/short", 0, cut.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    EXPECT_EQ(result.error, "The connection to 127.0.0.1 was lost part-way.");
    EXPECT_EQ(cut.body, "01234");
    EXPECT_EQ(result.head.contentLength, 10u);

    // A body without a length of its own arrives, but is not known to be whole.
    Collector unframed;
    result = client.Get(base + "/unframed", 0, unframed.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(unframed.body, "0123");
    EXPECT_TRUE(result.head.closeDelimited);
    EXPECT_FALSE(IsKnownWhole(result));

    // Only the redirect's own request arrived, and every request said who asks and which range.
    bool sawRange = false;
    // Every recorded request across all the cases above.
    for (const std::string& request : server.Requests()) {
        EXPECT_EQ(request.find("/followed"), std::string::npos);
        EXPECT_NE(request.find("User-Agent: HalvoriaLauncher/1.0\r\n"), std::string::npos) << request;
        if (request.starts_with("GET /part ")) {
            sawRange = true;
            // Offset 5 with length 3 gives the last byte 5 + 3 - 1 = 7, hence bytes=5-7; without a
            // length the range is open, as in bytes=5- for /elsewhere.
            EXPECT_NE(request.find("Range: bytes=5-7\r\n"), std::string::npos) << request;
        }
        if (request.starts_with("GET /elsewhere")) {
            EXPECT_NE(request.find("Range: bytes=5-\r\n"), std::string::npos) << request;
        }
        if (request.starts_with("GET /unasked")) {
            // Offset 0 without a length gives an empty range value, so Get sends no extra header
            // at all.
            EXPECT_EQ(request.find("Range:"), std::string::npos) << request;
        }
    }
    EXPECT_TRUE(sawRange);
}

// A stop closes the request under the blocked call from the thread that asks, and never waits for
// that call. Windows then ends the call at once; Wine's WinHTTP does not wake a blocked receive
// for a closed handle (its read also waits for a full buffer), so there the call ends at the
// transfer time-out, and still as Stopped. The bounds hold on both.
TEST(WinHttpClientFaultTest, AStopClosesTheRequestUnderABlockedCall) {
    // /slow sends its head, then 8192-byte blocks every 20 ms (about 400 KiB/s) until send fails;
    // any other path stalls, so the Get blocks waiting for the head.
    FaultServer server([](FaultConnection& connection) {
        if (connection.Path() == "/slow") {
            // About 400 KiB/s: a body of minutes, in reads that fill quickly.
            connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
            while (connection.Send(std::string(8192, 'x'))) std::this_thread::sleep_for(20ms);
        } else {
            connection.Stall();
        }
    });
    HttpClientSettings settings;
    // The connect time-out is long so it cannot be what ends the call; the 3 s transfer time-out
    // bounds the case where closing the handle does not wake the call.
    settings.connectTimeout = 60s;
    settings.transferTimeout = 3s;
    WinHttpClient client(settings, DirectOnly());
    for (const std::string& url : {server.Url() + "/stall", server.Url() + "/slow"}) {
        SCOPED_TRACE(url);
        std::stop_source stop;
        HttpResult result;
        std::thread worker([&] {
            result = client.Get(url, 0, [&](const HttpResponseHead&, std::span<const char>) { return true; },
                                stop.get_token());
        });
        // Long enough for the worker to be blocked inside a call: receiving the head for /stall,
        // reading the body for /slow.
        std::this_thread::sleep_for(500ms);
        const auto requested = std::chrono::steady_clock::now();
        stop.request_stop();
        // request_stop runs the stop callback on this thread; RequestHandle::Stop takes only its
        // mutex, which the worker does not hold during a WinHTTP call, so this returns quickly.
        EXPECT_LT(std::chrono::steady_clock::now() - requested, 2s) << "the stop waited for the blocked call";
        worker.join();
        EXPECT_EQ(result.outcome, HttpOutcome::Stopped) << result.error;
        EXPECT_TRUE(result.error.empty());
        // The wider bound leaves room for a call that ends only at the 3 s transfer time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - requested, 15s);
    }
    // A stop requested before the call makes no request.
    const int before = server.Connections();
    std::stop_source early;
    early.request_stop();
    Collector body;
    // Get checks the token at the top of each proxy try, before WinHttpOpen, so a stop that came
    // first returns Stopped without connecting.
    EXPECT_EQ(client.Get(server.Url() + "/stall", 0, body.Callback(), early.get_token()).outcome, HttpOutcome::Stopped);
    EXPECT_EQ(server.Connections(), before);
}

TEST(WinHttpClientFaultTest, AStalledAnswerTimesOut) {
    // The head never comes, so the wait for the response is what times out.
    FaultServer server([](FaultConnection& connection) { connection.Stall(); });
    HttpClientSettings settings;
    // Get also sets this value as the wait for the response head, so the stalled head fails after
    // about 1 s.
    settings.transferTimeout = 1s;
    WinHttpClient client(settings, DirectOnly());
    Collector body;
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = client.Get(server.Url() + "/x", 0, body.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    // A time-out, whether WinHTTP reports it as 12002 or as the socket's 10060, gets the same
    // "Cannot reach" sentence.
    EXPECT_EQ(result.error, "Cannot reach 127.0.0.1. Check the internet connection.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(WinHttpClientFaultTest, BodyCallbackFalseStops) {
    // 200000 bytes need more than three full 65536-byte reads.
    FaultServer server([](FaultConnection& connection) { connection.Send(HttpAnswer(200, std::string(200000, 'y'))); });
    WinHttpClient client(HttpClientSettings{}, DirectOnly());
    int blocks = 0;
    const HttpResult result = client.Get(server.Url() + "/x", 0,
                                         [&](const HttpResponseHead&, std::span<const char> block) {
                                             EXPECT_LE(block.size(), 65536u);
                                             // True after the first block and false after the
                                             // second, so Get stops after exactly two calls.
                                             return ++blocks < 2;
                                         },
                                         {});
    EXPECT_EQ(result.outcome, HttpOutcome::Stopped);
    EXPECT_EQ(blocks, 2);
    // A Stopped result still carries the head that was read.
    EXPECT_EQ(result.head.status, 200u);
}

// The direct way ends without an answer (the server closes at once); the named proxy answers.
// The first Get tries both, the next one starts with the proxy.
TEST(WinHttpClientProxyTest, FallsBackToTheNamedProxyAndStartsWithItLater) {
    // The empty script lets Serve record the request and close without answering, so the direct
    // way gets no response.
    FaultServer target([](FaultConnection&) {});
    FaultServer proxy([](FaultConnection& connection) { connection.Send(HttpAnswer(200, "via proxy")); });
    const std::vector<ProxyConfiguration> configurations{
        ProxyConfiguration{},
        ProxyConfiguration{ProxyKind::Named, "127.0.0.1:" + std::to_string(proxy.port()), ""}};
    // Returns the same two-entry list on every call.
    WinHttpClient client(HttpClientSettings{}, [&] { return configurations; });
    const std::string url = target.Url() + "/file";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Collector body;
        const HttpResult result = client.Get(url, 0, body.Callback(), {});
        EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
        EXPECT_EQ(body.body, "via proxy");
        // The first Get stores index 1 after the proxy answers; the second starts there and
        // succeeds at once.
        EXPECT_EQ(client.LastGoodProxyIndex(), 1u);
        // Still 1 in round two, because the second Get never tried the direct way.
        EXPECT_EQ(target.Connections(), 1) << "only the first Get tried the direct way";
        EXPECT_EQ(proxy.Requests().size(), static_cast<std::size_t>(round));
    }
    // The request for the target reached the proxy (Wine writes its path in origin form, Windows
    // the whole URL; both name the target's host).
    ASSERT_FALSE(proxy.Requests().empty());
    EXPECT_NE(proxy.Requests().front().find("Host: 127.0.0.1:" + std::to_string(target.port()) + "\r\n"),
              std::string::npos)
        << proxy.Requests().front();

    // Nothing answers at all: the error of the last way tried.
    const std::vector<ProxyConfiguration> nowhere{ProxyConfiguration{},
                                                  ProxyConfiguration{ProxyKind::Named, "127.0.0.1:1", ""}};
    // Both ways point at port 1 on loopback; the error is the one from the last way tried, and the
    // expected text is the one given for a refused connection or a time-out.
    WinHttpClient lost(HttpClientSettings{}, [&] { return nowhere; });
    Collector body;
    const HttpResult result = lost.Get("http://127.0.0.1:1/x", 0, body.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    EXPECT_EQ(result.error, "Cannot reach 127.0.0.1. Check the internet connection.");
}

// --- against the nginx of the Windows stage ----------------------------------------------------

class WinHttpClientNginxTest : public ::testing::Test {
protected:
    // Skipping here leaves every test of this fixture unrun rather than failed.
    void SetUp() override {
        url_ = Environment("TAV_NGINX_URL");
        root_ = Environment("TAV_NGINX_ROOT");
        if (url_.empty() || root_.empty()) {
            GTEST_SKIP() << "TAV_NGINX_URL and TAV_NGINX_ROOT are not set: run scripts/test-windows, which starts nginx";
        }
    }
    // A file of this test's own under the document root, at `relative` (with "/").
    void Publish(const std::string& relative, std::string_view content) const {
        // The file goes under the server's document root, so it is served at url_ plus the same
        // relative path.
        Testing::WriteFile(std::filesystem::path(root_) / relative, content);
    }

    std::string url_;
    std::string root_;
};

TEST_F(WinHttpClientNginxTest, WholeFilesRangesAndRefusals) {
    const std::string data = Testing::NoiseBytes(300000, 7);
    Publish("winhttp/data.bin", data);
    WinHttpClient client(HttpClientSettings{}, DirectOnly());

    Collector whole;
    // The query must not stop the server from finding the file.
    HttpResult result = client.Get(url_ + "/winhttp/data.bin?v=1", 0, whole.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(result.head.status, 200u);
    EXPECT_EQ(result.head.contentLength, data.size());
    EXPECT_TRUE(IsKnownWhole(result));
    EXPECT_TRUE(whole.body == data);
    // 300000 bytes over reads of at most 65536 need at least five blocks.
    EXPECT_GT(whole.blocks, 1) << "a 300 kB body comes in blocks of at most 64 KiB";

    struct Range {
        uint64_t offset;
        std::optional<uint64_t> length;
        std::size_t expectedLength;
    };
    // {1000, 5000} asks for bytes 1000-5999; {299990, none} asks to the end, which is 300000 -
    // 299990 = 10 bytes; {0, 1} asks for the single byte 0-0.
    for (const Range range : {Range{1000, 5000, 5000}, Range{299990, std::nullopt, 10}, Range{0, 1, 1}}) {
        Collector part;
        result = client.Get(url_ + "/winhttp/data.bin", range.offset, part.Callback(), {}, range.length);
        EXPECT_EQ(result.outcome, HttpOutcome::Ok) << result.error;
        EXPECT_EQ(result.head.status, 206u);
        EXPECT_TRUE(result.head.partial);
        EXPECT_EQ(result.head.contentLength, range.expectedLength);
        EXPECT_TRUE(part.body == data.substr(range.offset, range.expectedLength)) << range.offset;
    }

    Collector none;
    result = client.Get(url_ + "/winhttp/missing.bin", 0, none.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    EXPECT_EQ(result.head.status, 404u);
    EXPECT_EQ(result.error, "127.0.0.1 answered HTTP 404 for " + url_ + "/winhttp/missing.bin.");
    // The server answers 403 under /forbidden, which Get reports as Refused, again without the
    // query in the message.
    result = client.Get(url_ + "/forbidden/data.bin?token=x", 0, none.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Refused);
    EXPECT_EQ(result.head.status, 403u);
    EXPECT_EQ(result.error, "127.0.0.1 refused the download of " + url_ + "/forbidden/data.bin.");
    EXPECT_EQ(none.blocks, 0);
}

TEST_F(WinHttpClientNginxTest, AStopDuringASlowBodyEndsSoon) {
    // At nginx's 64 KiB/s this body would take half a minute.
    Publish("slow/winhttp-slow.bin", Testing::NoiseBytes(2 << 20, 3));
    WinHttpClient client(HttpClientSettings{}, DirectOnly());
    std::stop_source stop;
    std::atomic<uint64_t> received{0};
    HttpResult result;
    std::thread worker([&] {
        result = client.Get(url_ + "/slow/winhttp-slow.bin", 0,
                            [&](const HttpResponseHead&, std::span<const char> block) {
                                received += block.size();
                                return true;
                            },
                            stop.get_token());
    });
    // Waits up to 20 s for the first block, so the stop lands while the body is still arriving.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (received.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    const auto requested = std::chrono::steady_clock::now();
    stop.request_stop();
    worker.join();
    EXPECT_GT(received.load(), 0u);
    // Less than the whole file shows that the stop ended the body early.
    EXPECT_LT(received.load(), uint64_t{2} << 20);
    EXPECT_EQ(result.outcome, HttpOutcome::Stopped) << result.error;
    EXPECT_LT(std::chrono::steady_clock::now() - requested, 10s);
}

TEST_F(WinHttpClientNginxTest, DownloadsIntoFilesThroughTheInterface) {
    const std::string data = Testing::NoiseBytes(200000, 11);
    Publish("winhttp/download.bin", data);
    auto client = std::make_shared<WinHttpClient>(HttpClientSettings{}, DirectOnly());
    Testing::TempDir folder;
    const std::string url = url_ + "/winhttp/download.bin";

    // A whole file, resumed from a part already there.
    Testing::WriteFile(folder / "whole.part", data.substr(0, 5000));
    uint64_t reported = 0;
    DownloadResult result = DownloadFile(*client, url, folder / "whole.part", data.size(), {},
                                         [&](uint64_t bytes) { reported += bytes; });
    EXPECT_EQ(result.status, HttpOutcome::Ok) << result.error;
    EXPECT_EQ(result.resumedFrom, 5000u);
    EXPECT_EQ(reported, data.size() - 5000);
    EXPECT_TRUE(Testing::ReadFile(folder / "whole.part") == data);

    // One range into a file that already has its final size.
    Testing::WriteFile(folder / "ranged.part", std::string(data.size(), '\0'));
    // 65536 + 10 = 65546 bytes from offset 70000: one full read buffer plus 10, so the range takes
    // at least two reads and ends at byte 135545.
    result = DownloadRangeToFile(*client, url, folder / "ranged.part", 70000, 65536 + 10, {}, {});
    EXPECT_EQ(result.status, HttpOutcome::Ok) << result.error;
    const std::string ranged = Testing::ReadFile(folder / "ranged.part");
    EXPECT_TRUE(ranged.substr(70000, 65546) == data.substr(70000, 65546));
    // The bytes before the range are still zero.
    EXPECT_EQ(ranged.substr(0, 70000), std::string(70000, '\0'));
}

// Wine's WinHTTP trusts only the roots it takes from the machine's own store (a certificate
// added to the prefix's root stores does not reach its chain engine), so the tests leave trust
// alone and check that a certificate nobody trusts is refused as a secure failure, after which no
// other way is tried: every way meets the same certificate. The reasons' texts are
// DescribeWinHttpError's (tested above); Wine reports this failure without one.
TEST_F(WinHttpClientNginxTest, AnUntrustedCertificateIsRefusedAndNoProxyTried) {
    const std::string secure = Environment("TAV_NGINX_HTTPS_URL");
    // Skipped when no https address is given.
    if (secure.empty()) GTEST_SKIP() << "TAV_NGINX_HTTPS_URL is not set: run scripts/test-windows, which starts nginx";
    Publish("winhttp/secure.txt", "secret");
    // A proxy that would answer, so that not being reached shows the secure failure ended the Get.
    FaultServer proxy([](FaultConnection& connection) { connection.Send(HttpAnswer(200, "via proxy")); });
    const std::vector<ProxyConfiguration> configurations{
        ProxyConfiguration{}, ProxyConfiguration{ProxyKind::Named, "127.0.0.1:" + std::to_string(proxy.port()), ""}};
    WinHttpClient client(HttpClientSettings{}, [&] { return configurations; });
    Collector body;
    const HttpResult result = client.Get(secure + "/winhttp/secure.txt", 0, body.Callback(), {});
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    // The host in the message is the one the https address names, and the test expects localhost.
    EXPECT_TRUE(result.error.starts_with("The secure connection to localhost failed: ")) << result.error;
    EXPECT_EQ(result.head.status, 0u);
    EXPECT_EQ(body.blocks, 0);
    // Get leaves the proxy loop on a secure error, so configuration 1 is never tried.
    EXPECT_EQ(proxy.Connections(), 0);
    // lastGood_ is stored only when a way brings a response, so it stays 0.
    EXPECT_EQ(client.LastGoodProxyIndex(), 0u);
}

}  // namespace
}  // namespace Tav::Launcher

// Real servers for the HTTP tests, all on loopback and all started by the tests themselves:
// nginx from the distribution (http and https, with certificates made at test time), tinyproxy as
// a forward proxy, and a scriptable fault server for what nginx will not do.
//
// Each server lives in its own temporary folder (configuration, logs, pid file) and is stopped
// and removed when its object is destroyed. Nothing reaches beyond loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "Testing/child_process.h"
#include "Testing/temp_dir.h"

namespace Tav::Testing {

// An environment lookup (name to value, nullptr when unset) over fixed variables, for clients that
// read proxies and trust stores from the environment.
[[nodiscard]] std::function<const char*(const char*)> FixedEnvironment(std::map<std::string, std::string> variables);

// A TCP port on 127.0.0.1 that was free a moment ago (for servers that take a fixed port).
[[nodiscard]] uint16_t FreeLoopbackPort();

// A test certificate authority and the server certificates the tests need, issued with
// IssueCertificate (test_certificates.h) in `folder` as PEM files. The good certificate names "localhost" and 127.0.0.1; the others name
// another host, have expired, or come from an authority nobody trusts.
struct ServerCertificates {
    explicit ServerCertificates(const std::filesystem::path& folder);

    std::filesystem::path authority;  // the trusted CA certificate (for SSL_CERT_FILE)
    std::filesystem::path authorityFolder;  // the same, hashed into a folder (for SSL_CERT_DIR)
    std::filesystem::path goodCert, goodKey;
    std::filesystem::path otherNameCert, otherNameKey;
    std::filesystem::path expiredCert, expiredKey;
    std::filesystem::path unknownAuthorityCert, unknownAuthorityKey;
};

// What an NginxServer does beyond serving its root as it is.
struct NginxOptions {
    // One path under the root ("1.0.0.1/files/big.bin", no leading "/") served at `throttleRate`
    // (nginx's limit_rate: "1m", "512k"), so that a download is still under way when a test acts.
    std::string throttledPath;
    std::string throttleRate = "1m";
};

// nginx serving `root` over http and over https with each of the test certificates, each on its
// own port of 127.0.0.1. Ranges, keep-alive and sendfile as nginx does them.
class NginxServer {
public:
    explicit NginxServer(std::filesystem::path root, NginxOptions options = {});
    ~NginxServer();

    const std::filesystem::path& root() const { return root_; }
    const ServerCertificates& certificates() const { return *certificates_; }
    uint16_t httpPort() const { return ports_[0]; }
    uint16_t httpsPort() const { return ports_[1]; }
    uint16_t otherNamePort() const { return ports_[2]; }
    uint16_t expiredPort() const { return ports_[3]; }
    uint16_t unknownAuthorityPort() const { return ports_[4]; }
    // "http://127.0.0.1:PORT" and "https://localhost:PORT", without a trailing "/".
    std::string HttpUrl() const;
    std::string HttpsUrl() const;
    // Lines of nginx's access log, one a request, with the line of every answer a client has
    // received so far (one caller at a time):
    // "METHOD PATH STATUS body=BYTES range=RANGE connection=NUMBER", BYTES the body bytes sent and
    // RANGE the Range header ("-" when none).
    [[nodiscard]] std::vector<std::string> AccessLog() const;
    // Body bytes sent so far for the requests whose path contains `path`.
    [[nodiscard]] uint64_t BytesSent(std::string_view path) const;

private:
    TempDir folder_;
    std::filesystem::path root_;
    std::unique_ptr<ServerCertificates> certificates_;
    uint16_t ports_[5] = {};
    std::unique_ptr<ChildProcess> process_;
    mutable std::size_t barriers_ = 0;  // requests AccessLog sent to know the log complete
};

// tinyproxy as a forward proxy on 127.0.0.1, making its own connections from `bindAddress`
// (a loopback address such as 127.0.0.2) so that a server can tell them from direct ones.
class TinyproxyServer {
public:
    explicit TinyproxyServer(std::string bindAddress = "127.0.0.2");
    ~TinyproxyServer();

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string Url() const;

private:
    TempDir folder_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// One accepted connection of the FaultServer, handed to the script on the server's thread.
class FaultConnection {
public:
    FaultConnection(int socket, std::string peer, std::function<bool()> stopping);

    // The request's head (up to and including the empty line); empty when the client sent none.
    const std::string& request() const { return request_; }
    // The request path without its query ("/x/y") and the Range header's value (empty when none).
    std::string Path() const;
    std::string RangeHeader() const;
    const std::string& peer() const { return peer_; }
    // Sends bytes as they are; false when the client has gone.
    bool Send(std::string_view bytes);
    // Waits until the server is being destroyed (a stalled answer).
    void Stall();
    // Ends the connection with a reset instead of an orderly close.
    void Reset();
    // Reads the next request on a kept-alive connection; false when the client closed it.
    bool ReadRequest();
    // Reads until at least `count` bytes have come (for a server that reads no request head, such
    // as one that stands in the way of a TLS handshake); false when the client closed first.
    bool Receive(std::size_t count);
    // Passes bytes both ways between the client and 127.0.0.1:`port` until either side closes
    // (or the server is being destroyed).
    void RelayTo(uint16_t port);

private:
    int socket_;
    std::string peer_;
    std::string request_;
    std::string pending_;
    std::function<bool()> stopping_;
};

// A loopback HTTP server whose answers are scripted per connection, for faults: a body cut short,
// a 206 for another range, a 200 for a range, redirects, error statuses, stalls, resets. It
// records every request head. An unexpected request is the script's business (it can answer 500
// and the test checks the record). With `readsRequest` false the script gets each connection
// before anything was read from it (for what is not HTTP: a TLS handshake to cut off, a relay).
class FaultServer {
public:
    using Script = std::function<void(FaultConnection&)>;

    explicit FaultServer(Script script, bool readsRequest = true);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string Url() const;
    // Every request head received so far, in order.
    [[nodiscard]] std::vector<std::string> Requests() const;
    // Number of accepted connections and the peers they came from.
    [[nodiscard]] std::vector<std::string> Peers() const;

private:
    void Serve(int socket, std::string peer);

    Script script_;
    bool readsRequest_ = true;
    int listener_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::vector<std::string> peers_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A simple whole answer: status line, Content-Length, the given extra header lines (each ending
// with CRLF) and the body.
[[nodiscard]] std::string HttpAnswer(int status, std::string_view body, std::string_view extraHeaders = {});

// A listening socket on 127.0.0.1 whose accept queue is full, so that a further connect blocks
// (the kernel drops its SYN) until the object is destroyed.
class BlockedPort {
public:
    BlockedPort();
    ~BlockedPort();
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace Tav::Testing

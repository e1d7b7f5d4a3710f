/*
 * Starts local servers for tests, all on 127.0.0.1. nginx serves a folder over plain HTTP and on
 * four HTTPS ports whose certificates pass or fail in set ways. tinyproxy acts as an HTTP proxy. A
 * fault server runs a script per connection. BlockedPort is a port whose accept queue is full.
 * Ports come from binding port 0; nginx and tinyproxy are handed such ports, and a start that
 * fails is retried up to five times with new ones. FaultServer runs one thread per connection and
 * keeps its shared records under a single mutex.
 */
#include "Testing/local_servers.h"

#include "Testing/test_certificates.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Tav::Testing {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Port and address are in network byte order; port 0 lets bind pick a free port.
sockaddr_in Loopback(uint16_t port, const char* address = "127.0.0.1") {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    inet_pton(AF_INET, address, &socketAddress.sin_addr);
    return socketAddress;
}

// A listening socket on 127.0.0.1 with a port the kernel chose.
int ListenOnLoopback(int backlog, uint16_t& port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) throw std::runtime_error("socket failed");
    sockaddr_in address = Loopback(0);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, backlog) != 0) {
        ::close(socket);
        throw std::runtime_error("cannot listen on loopback");
    }
    // getsockname reads back the port the kernel gave for port 0.
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return socket;
}


}  // namespace

// A getenv-like lookup over its own copy of the map. An unknown name gives nullptr. The returned
// pointers stay valid only while the function object lives.
std::function<const char*(const char*)> FixedEnvironment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

// The port is closed again before returning, so another process can take it before the caller
// binds; the callers below retry for that reason.
uint16_t FreeLoopbackPort() {
    uint16_t port = 0;
    ::close(ListenOnLoopback(1, port));
    return port;
}

// --- certificates --------------------------------------------------------------------------

ServerCertificates::ServerCertificates(const fs::path& folder) {
    const auto authorityFor = [&](const char* fileName, const char* commonName) {
        return IssueCertificate(folder, fileName, {{{"CN", commonName}}, std::nullopt, true}, std::nullopt);
    };
    // Only the trusted authority goes into the trust folder, so leaves signed by the stranger fail
    // verification.
    const TestCertificate trusted = authorityFor("authority", "Halvoria Test Authority");
    const TestCertificate stranger = authorityFor("unknown-authority-ca", "Unknown Test Authority");
    authority = trusted.certificate;
    // A trust folder names each certificate by its subject hash, as "openssl rehash" does.
    authorityFolder = folder / "authorities";
    fs::create_directories(authorityFolder);
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(authority.c_str(), "r"), std::fclose);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!certificate) throw std::runtime_error("cannot read " + authority.string());
    char hashed[16];
    // The hash is written as eight hex digits plus ".0", for example 00001a2b.0: eleven characters
    // with the NUL, well inside 16.
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(certificate.get()));
    fs::copy_file(authority, authorityFolder / hashed, fs::copy_options::overwrite_existing);

    // Covers both localhost, which HttpsUrl uses, and the bare IP.
    const char* local = "DNS:localhost,IP:127.0.0.1";
    const auto leaf = [&](const char* name, const TestCertificate& issuer, const char* altName, long notBeforeDays,
                          long notAfterDays, fs::path& cert, fs::path& key) {
        CertificateRequest request{{{"CN", name}}, std::string("serverAuth")};
        request.notBeforeDays = notBeforeDays;
        request.notAfterDays = notAfterDays;
        request.subjectAltName = altName;
        const TestCertificate made = IssueCertificate(folder, name, request, issuer);
        cert = made.certificate;
        key = made.key;
    };
    // The day values count from now: "expired" is valid from 30 days ago until 1 day ago;
    // "other-name" lacks localhost; "unknown-authority" is signed by the stranger.
    leaf("good", trusted, local, -1, 30, goodCert, goodKey);
    leaf("other-name", trusted, "DNS:other.invalid", -1, 30, otherNameCert, otherNameKey);
    leaf("expired", trusted, local, -30, -1, expiredCert, expiredKey);
    leaf("unknown-authority", stranger, local, -1, 30, unknownAuthorityCert, unknownAuthorityKey);
}

// --- nginx ---------------------------------------------------------------------------------

NginxServer::NginxServer(fs::path root, NginxOptions options) : root_(std::move(root)) {
    // Made once before the retry loop, so every start attempt reuses the same certificates.
    certificates_ = std::make_unique<ServerCertificates>(folder_ / "certificates");
    const fs::path temp = folder_ / "temp";
    fs::create_directories(temp);
    // Ports are chosen free and then handed to nginx; another process may take one in between,
    // so a failed start is tried again with new ports.
    for (int start = 0; start < 5 && !process_; ++start) {
        // All five ports are drawn anew on each attempt.
        for (uint16_t& port : ports_) port = FreeLoopbackPort();
        const auto server = [&](uint16_t port, const fs::path* cert, const fs::path* key) {
            std::ostringstream block;
            block << "  server {\n    listen 127.0.0.1:" << port << (cert ? " ssl" : "") << ";\n";
            if (cert) block << "    ssl_certificate " << cert->string() << ";\n    ssl_certificate_key " << key->string() << ";\n";
            block << "    root " << root_.string() << ";\n";
            // The barrier location is answered 204 by nginx itself, needs no file, and exists only
            // on the plain server that AccessLog connects to.
            if (!cert) block << "    location = /.log-barrier { return 204; }\n";
            if (!options.throttledPath.empty()) {
                block << "    location = /" << options.throttledPath << " { limit_rate " << options.throttleRate
                      << "; }\n";
            }
            block << "  }\n";
            return block.str();
        };
        const ServerCertificates& c = *certificates_;
        std::ostringstream config;
        // daemon off and master_process off keep nginx in the foreground as one process that the
        // child owns. The log format puts method, URI and status first, which BytesSent parses.
        // The temp paths keep nginx inside this folder.
        config << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
               << "pid " << (folder_ / "nginx.pid").string() << ";\n"
               << "error_log " << (folder_ / "error.log").string() << " warn;\n"
               << "events { worker_connections 512; }\n"
               << "http {\n  default_type application/octet-stream;\n  sendfile on;\n"
               << "  keepalive_requests 100000;\n"
               << "  log_format tav '$request_method $uri $status body=$body_bytes_sent range=$http_range connection=$connection';\n"
               << "  access_log " << (folder_ / "access.log").string() << " tav;\n"
               << "  client_body_temp_path " << (temp / "body").string() << ";\n"
               << "  proxy_temp_path " << (temp / "proxy").string() << ";\n"
               << "  fastcgi_temp_path " << (temp / "fastcgi").string() << ";\n"
               << "  uwsgi_temp_path " << (temp / "uwsgi").string() << ";\n"
               << "  scgi_temp_path " << (temp / "scgi").string() << ";\n"
               << server(ports_[0], nullptr, nullptr) << server(ports_[1], &c.goodCert, &c.goodKey)
               << server(ports_[2], &c.otherNameCert, &c.otherNameKey) << server(ports_[3], &c.expiredCert, &c.expiredKey)
               << server(ports_[4], &c.unknownAuthorityCert, &c.unknownAuthorityKey) << "}\n";
        WriteFile(folder_ / "nginx.conf", config.str());
        auto process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", folder_.path().string(), "-e",
                                     (folder_ / "error.log").string(), "-c", (folder_ / "nginx.conf").string()},
            std::nullopt, ChildStreams{.logFile = folder_ / "nginx.out"});
        bool ready = true;
        // Ready only when all five ports accept. Otherwise the process is dropped here and the
        // loop tries again.
        for (const uint16_t port : ports_) ready = ready && process->WaitForPort(port);
        if (ready) process_ = std::move(process);
    }
    if (!process_) throw std::runtime_error("nginx did not start; see its error.log");
}

// process_ is never null here, because the constructor throws when no start succeeded.
NginxServer::~NginxServer() { process_->Stop(); }

std::string NginxServer::HttpUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort()); }
// Uses the name localhost so that the host name check matches the certificate's DNS entry.
std::string NginxServer::HttpsUrl() const { return "https://localhost:" + std::to_string(httpsPort()); }

std::vector<std::string> NginxServer::AccessLog() const {
    // nginx writes a request's line after it has sent the answer, so a client that has its answer
    // can read the log before the line is there. Its one worker takes one event at a time and logs
    // a request in the same step that sends the answer's end: once the line of a request sent
    // afterwards on a connection of its own is in the log, the lines of every answer the test has
    // received are in it too.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With this time-out, recv fails after 10 s of silence, so a stuck nginx ends the read loop
    // with answered false.
    const timeval patience{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address = Loopback(httpPort());
    constexpr std::string_view kRequest = "GET /.log-barrier HTTP/1.0\r\n\r\n";
    bool answered = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::send(socket, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == ssize_t(kRequest.size());
    char buffer[512];
    // Reads until nginx closes the HTTP/1.0 connection, which shows that the answer's end was
    // sent; a recv error counts as no answer.
    while (answered) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got == 0) break;
        answered = got > 0;
    }
    ::close(socket);
    if (!answered) throw std::runtime_error("nginx did not answer the log barrier request");
    // Each call adds one barrier, and it waits until the log holds as many barrier lines as calls
    // so far. Lines from earlier barriers alone therefore never satisfy a later call.
    const std::size_t barriers = ++barriers_;

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
        std::vector<std::string> lines;
        std::size_t seen = 0;
        std::ifstream in(folder_ / "access.log");
        // The whole file is read again on every pass, and barrier lines are left out of the
        // result.
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("GET /.log-barrier ")) {
                ++seen;
            } else {
                lines.push_back(line);
            }
        }
        if (seen >= barriers) return lines;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nginx did not log the barrier request");
        std::this_thread::sleep_for(5ms);
    }
}

// Sums the body bytes of every logged request whose URI contains `path`. Example: "GET /big file
// 200 body=1234 range=- ..." gives start 4, status at the space before 200, uri "/big file".
// stoull reads "1234 range..." up to the first non-digit, giving 1234.
uint64_t NginxServer::BytesSent(std::string_view path) const {
    uint64_t total = 0;
    for (const std::string& line : AccessLog()) {
        // "METHOD PATH STATUS body=BYTES ...": the path lies between the first space and the one
        // before the status (nginx does not escape a space in it).
        const std::size_t body = line.find(" body=");
        if (body == std::string::npos) continue;
        const std::size_t start = line.find(' ') + 1;
        const std::size_t status = line.rfind(' ', body - 1);
        if (status == std::string::npos || status < start) continue;
        const std::string_view uri(line.data() + start, status - start);
        if (uri.find(path) != std::string_view::npos) total += std::stoull(line.substr(body + 6));
    }
    return total;
}

// --- tinyproxy -----------------------------------------------------------------------------

TinyproxyServer::TinyproxyServer(std::string bindAddress) {
    // Same retry as nginx: up to five starts, each with a new free port.
    for (int start = 0; start < 5 && !process_; ++start) {
        port_ = FreeLoopbackPort();
        std::ostringstream config;
        config << "Port " << port_ << "\nListen 127.0.0.1\n";
        // When given, Bind sets the address tinyproxy connects out from.
        if (!bindAddress.empty()) config << "Bind " << bindAddress << "\n";
        config << "Timeout 60\nLogFile \"" << (folder_ / "tinyproxy.log").string() << "\"\nLogLevel Info\n"
               << "PidFile \"" << (folder_ / "tinyproxy.pid").string() << "\"\nMaxClients 64\n"
               << "Allow 127.0.0.1\nDisableViaHeader Yes\n";
        WriteFile(folder_ / "tinyproxy.conf", config.str());
        auto process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (folder_ / "tinyproxy.conf").string()},
            std::nullopt, ChildStreams{.logFile = folder_ / "tinyproxy.out"});
        if (process->WaitForPort(port_)) process_ = std::move(process);
    }
    if (!process_) throw std::runtime_error("tinyproxy did not start");
}

TinyproxyServer::~TinyproxyServer() { process_->Stop(); }

std::string TinyproxyServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// --- fault server --------------------------------------------------------------------------

FaultConnection::FaultConnection(int socket, std::string peer, std::function<bool()> stopping)
    : socket_(socket), peer_(std::move(peer)), stopping_(std::move(stopping)) {}

// Takes everything up to and including the first blank line as request_ and leaves any bytes after
// it in pending_. Example: from "GET / HTTP/1.1\r\n\r\nabc", 18 bytes become the request and "abc"
// stays. Returns false if the peer closes or fails first.
bool FaultConnection::ReadRequest() {
    request_.clear();
    while (true) {
        if (const std::size_t end = pending_.find("\r\n\r\n"); end != std::string::npos) {
            request_ = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return true;
        }
        char buffer[4096];
        const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

// Waits until at least `count` bytes are buffered, counting bytes left from ReadRequest. It
// consumes nothing.
bool FaultConnection::Receive(std::size_t count) {
    while (pending_.size() < count) {
        char buffer[4096];
        const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// Only pending_ is forwarded upstream first, so a header that ReadRequest took out is not resent
// here. After that, bytes are copied both ways until either side closes or fails, poll fails, or
// the server stops. The 50 ms poll lets stopping_ be checked. A failed connect returns at once.
void FaultConnection::RelayTo(uint16_t port) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (upstream >= 0) ::close(upstream);
        return;
    }
    const auto sendAll = [](int to, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(to, data, size, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    };
    bool open = sendAll(upstream, pending_.data(), pending_.size());
    pending_.clear();
    while (open && !stopping_()) {
        pollfd both[2] = {{socket_, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(both, 2, 50) < 0) break;
        // A hang-up or error also sets revents; recv then returns 0 or -1, which ends the relay.
        for (int side = 0; side < 2 && open; ++side) {
            if (both[side].revents == 0) continue;
            char buffer[16384];
            const ssize_t got = ::recv(both[side].fd, buffer, sizeof buffer, 0);
            open = got > 0 && sendAll(both[1 - side].fd, buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(upstream);
}

// Example: "GET /a/b?x=1 HTTP/1.1" gives "/a/b". With no later space or '?', substr runs to the
// end.
std::string FaultConnection::Path() const {
    const std::size_t first = request_.find(' ');
    if (first == std::string::npos) return {};
    const std::size_t end = request_.find_first_of(" ?", first + 1);
    return request_.substr(first + 1, end - first - 1);
}

std::string FaultConnection::RangeHeader() const {
    const std::size_t at = request_.find("\r\nRange: ");
    if (at == std::string::npos) return {};
    // The text "\r\nRange: " is 9 characters long. The match is case-sensitive, and the first line
    // cannot match because it has no CRLF before it.
    const std::size_t start = at + 9;
    return request_.substr(start, request_.find("\r\n", start) - start);
}

bool FaultConnection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Holds the connection with nothing sent until the server's destructor sets stopping_; the flag is
// checked every 10 ms.
void FaultConnection::Stall() {
    while (!stopping_()) std::this_thread::sleep_for(10ms);
}

void FaultConnection::Reset() {
    // Zero linger makes the later close of this socket abort the connection with a reset instead
    // of an orderly end.
    linger option{1, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::shutdown(socket_, SHUT_RDWR);
}

FaultServer::FaultServer(Script script, bool readsRequest) : script_(std::move(script)), readsRequest_(readsRequest) {
    listener_ = ListenOnLoopback(64, port_);
    // Accepts until the destructor shuts the listener down; accept then fails, and the thread
    // finds stopping_ set.
    acceptor_ = std::thread([this] {
        while (true) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            const int socket = ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
            // Checked under the lock, so a connection accepted during destruction is closed
            // instead of being recorded after open_ was shut down.
            std::lock_guard lock(mutex_);
            if (stopping_) {
                if (socket >= 0) ::close(socket);
                return;
            }
            if (socket < 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
            peers_.emplace_back(text);
            open_.push_back(socket);
            // The socket goes into open_ and its thread into threads_ under the lock. Both are
            // only changed here, so the destructor may walk them once the acceptor has joined.
            threads_.emplace_back(&FaultServer::Serve, this, socket, std::string(text));
        }
    });
}

// Order matters. Shutting the open sockets first wakes scripts blocked in recv. Shutting the
// listener ends accept. The acceptor is joined before threads_ is walked. Sockets are closed only
// after every thread is done, so no descriptor is reused while still in use.
FaultServer::~FaultServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const int socket : open_) ::shutdown(socket, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& thread : threads_) thread.join();
    for (const int socket : open_) ::close(socket);
    ::close(listener_);
}

void FaultServer::Serve(int socket, std::string peer) {
    FaultConnection connection(socket, std::move(peer), [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    });
    // A client that closes before a full header gets no record and no script.
    if (readsRequest_) {
        if (!connection.ReadRequest()) return;
        std::lock_guard lock(mutex_);
        requests_.push_back(connection.request());
    }
    script_(connection);
    ::shutdown(socket, SHUT_WR);
}

std::string FaultServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FaultServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FaultServer::Peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
}

std::string HttpAnswer(int status, std::string_view body, std::string_view extraHeaders) {
    // Example: HttpAnswer(200, "hi", "") is "HTTP/1.1 200 Test\r\nContent-Length: 2\r\nConnection:
    // close\r\n\r\nhi". Each extra header must end with CRLF.
    return "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extraHeaders) + "Connection: close\r\n\r\n" + std::string(body);
}

BlockedPort::BlockedPort() {
    listener_ = ListenOnLoopback(0, port_);
    // With a backlog of 0 the queue holds one connection; fill it (and a few more attempts that
    // the kernel may still take) with non-blocking connects that are never accepted.
    for (int i = 0; i < 4; ++i) {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address = Loopback(port_);
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers_.push_back(socket);
    }
    // Gives the non-blocking handshakes time to settle before a test connects.
    std::this_thread::sleep_for(50ms);
}

BlockedPort::~BlockedPort() {
    // Closing the fillers and the listener frees the port again.
    for (const int socket : fillers_) ::close(socket);
    ::close(listener_);
}

}  // namespace Tav::Testing

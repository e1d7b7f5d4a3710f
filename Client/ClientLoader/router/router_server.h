// The test router's logic: recognising request datagrams, building replies, and serving one
// socket. The tav-router tool wires it to its command line; tests run it in-process.
//
// The reply repeats the request's 12 nonce bytes as its header, so that every reply is scrambled
// with a fresh key, and is exactly 38 bytes long.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/launcher_types.h"
#include "router/router_answer.h"
#include "router/udp_router_client.h"
#include "router/udp_socket.h"

namespace Tav::Launcher {

// The nonce of a (scrambled) request datagram, or nothing when it is not exactly a 21-byte
// request with the magic number, the byte 1 and "QERV".
[[nodiscard]] std::optional<std::array<uint8_t, kRouterNonceSize>> ParseRouterRequest(
    std::span<const uint8_t> datagram);

// The scrambled 38-byte reply carrying `answer`, with `header` as its first 12 bytes.
[[nodiscard]] std::vector<uint8_t> BuildRouterReply(
    const std::array<uint8_t, kRouterNonceSize>& header, const RouterAnswer& answer);

// "a.b.c.d:port".
[[nodiscard]] std::string ToString(const Ipv4Endpoint& endpoint);

// What the router says to one request: an answer, or silence with the reason for the log.
struct RouterDecision {
    std::optional<RouterAnswer> answer;
    std::string silenceReason;
};

// Serves router requests on a bound socket.
// Threads: one thread at a time; the callables are called on the thread that calls ServeOnce.
class RouterServer {
public:
    using Decide = std::function<RouterDecision()>;
    using Log = std::function<void(const std::string& line)>;

    // `socket` must be bound. `decide` is asked once per valid request; `log` gets one line per
    // datagram received.
    RouterServer(UdpSocket socket, Decide decide, Log log);

    [[nodiscard]] std::optional<Ipv4Endpoint> LocalEndpoint() const {
        return socket_.LocalEndpoint();
    }

    // Waits at most `waitMs` for one datagram and answers it when it is a valid request. False
    // only when the socket failed.
    [[nodiscard]] bool ServeOnce(int64_t waitMs);

private:
    UdpSocket socket_;
    Decide decide_;
    Log log_;
};

}  // namespace Tav::Launcher

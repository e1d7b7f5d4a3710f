// UdpRouterClient: asks the game's router over UDP which build it requires and whether the game
// is in maintenance. Each Check runs on a worker thread of its own and ends in exactly one
// RouterAnswered or RouterUnreachable carrying the caller's check id, posted through the event
// loop.
//
// Wire format. Request (21 bytes before scrambling): 12 random nonce bytes, the magic number
// 0xAF123B72 big-endian, the byte 1, "QERV". Reply (at least 38 bytes after unscrambling): 12
// bytes not examined, the magic number, a flags byte whose bit 0 is set, "PSRV", the required
// version as four unsigned 32-bit little-endian numbers, a maintenance byte (non-zero: true),
// anything after that ignored. Both directions pass through ScrambleDatagram.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/component_interfaces.h"
#include "core/event_loop.h"
#include "core/launcher_types.h"
#include "core/post_gate.h"
#include "router/router_answer.h"

namespace Tav::Launcher {

inline constexpr uint32_t kRouterMagic = 0xAF123B72;
inline constexpr size_t kRouterNonceSize = 12;
inline constexpr size_t kRouterRequestSize = 21;
inline constexpr size_t kRouterReplyMinSize = 38;

struct UdpRouterSettings {
    int64_t replyTimeout = 2000;  // milliseconds each attempt waits for a reply
    int32_t attempts = 5;         // requests sent before the router counts as unreachable
};

// The router's host name resolved to IPv4 endpoints with the address's port, in the resolver's
// order, each endpoint once. Any failure gives an empty list. Blocks; cannot be interrupted.
[[nodiscard]] std::vector<Ipv4Endpoint> ResolveRouterAddress(const RouterAddress& address);

// The resolver's IPv4 addresses (host byte order), in its order, as endpoints with `port`, each
// endpoint once: a name listed twice must not get two turns in the attempts.
[[nodiscard]] std::vector<Ipv4Endpoint> RouterEndpoints(std::span<const uint32_t> addresses,
                                                        uint16_t port);

// The key stream depends only on bytes 0 to 7, which it leaves alone, so the routine is its own
// inverse. Datagrams of 8 bytes or less are left unchanged.
void ScrambleDatagram(std::span<uint8_t> datagram);

// The scrambled 21-byte request carrying `nonce`.
[[nodiscard]] std::vector<uint8_t> BuildRouterRequest(
    const std::array<uint8_t, kRouterNonceSize>& nonce);

// The answer in a received (still scrambled) datagram, or nothing when it is not a reply.
[[nodiscard]] std::optional<RouterAnswer> ParseRouterReply(std::span<const uint8_t> datagram);

// Threads: construction, Check and the destructor on the UI thread; each check's worker only
// touches its own socket, generator and copies, plus EventLoop::Post.
// Lifetime: the event loop and every sink passed to Check must outlive the client. The destructor
// stops every worker and waits for them, which takes about 100 ms at most: a wait for a reply
// notices the stop within that slice, and name resolution (which cannot be interrupted, and takes
// tens of seconds with a dead DNS server) runs on a thread of its own that a stopped worker
// leaves behind. That thread holds its own copies of the resolver and the address, so a resolver
// given to the client must stay usable until its calls have returned.
// Delivery: a check that was replaced by a newer one, or stopped by the destructor, posts nothing
// from then on. An event it posted before that (already queued in the loop) still arrives; the
// controller drops results whose id it does not wait for.
// Check never waits for a replaced worker: the replaced worker finishes in the background, and
// Check only joins workers that have already finished.
class UdpRouterClient final : public IRouterClient {
public:
    using Resolver = std::function<std::vector<Ipv4Endpoint>(const RouterAddress&)>;

    UdpRouterClient(EventLoop& loop, RouterAddress address, UdpRouterSettings settings,
                    Resolver resolver);
    ~UdpRouterClient() override;
    UdpRouterClient(const UdpRouterClient&) = delete;
    UdpRouterClient& operator=(const UdpRouterClient&) = delete;

    void Check(uint64_t checkId, IEventSink& sink) override;

private:
    // One check's thread, with the gate it posts through and a flag it raises as its very last
    // step, so that joining it never waits for more than the thread's exit.
    struct Worker {
        std::jthread thread;
        std::shared_ptr<PostGate> gate;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // Closes the worker's gate and asks it to stop, without waiting for it.
    static void Abandon(Worker& worker);
    // Joins the abandoned workers that have finished.
    void JoinFinished();
    void RunCheck(std::stop_token stop, uint64_t checkId, IEventSink& sink, PostGate& gate) const;

    EventLoop& loop_;
    const RouterAddress address_;
    const UdpRouterSettings settings_;
    const Resolver resolver_;
    std::optional<Worker> current_;
    std::vector<Worker> abandoned_;
};

}  // namespace Tav::Launcher

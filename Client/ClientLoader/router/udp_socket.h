// UdpSocket: one IPv4 UDP socket, the only place where the router code touches the system's
// sockets (BSD sockets here, Winsock 2.2 in a Windows layer). Used by the router client's worker,
// by the test router and by tests.
//
// Threads: one thread at a time per socket. Ownership: the socket is closed by the destructor;
// the object can be moved, not copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/launcher_types.h"

namespace Tav::Launcher {

struct UdpDatagram {
    std::vector<uint8_t> bytes;
    Ipv4Endpoint from;
};

class UdpSocket {
public:
    enum class Wait {
        Readable,  // a datagram (or an error to collect) is waiting
        TimedOut,  // nothing arrived within the time given, or a signal cut the wait short
        Failed,    // the wait itself failed
    };

    // Opens an unbound IPv4 UDP socket; check valid().
    UdpSocket();
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    [[nodiscard]] bool valid() const;

    // Binds to `endpoint` (port 0 picks a free one). False on failure; errno-style code in
    // lastError().
    [[nodiscard]] bool Bind(const Ipv4Endpoint& endpoint);

    // The address and port the socket is bound to, or nothing.
    [[nodiscard]] std::optional<Ipv4Endpoint> LocalEndpoint() const;

    // Sends one datagram; false when the system refused it.
    [[nodiscard]] bool SendTo(const Ipv4Endpoint& to, std::span<const uint8_t> bytes);

    // Waits at most `timeoutMs` milliseconds (0: just look) until a datagram can be received.
    [[nodiscard]] Wait WaitReadable(int64_t timeoutMs);

    // Receives one waiting datagram without blocking, cut to `maxSize` bytes; nothing when none
    // is waiting or the receive failed.
    [[nodiscard]] std::optional<UdpDatagram> Receive(size_t maxSize);

    // The system's error code of the last failed operation (errno here).
    [[nodiscard]] int lastError() const { return lastError_; }

private:
    // A plain integer handle keeps the header free of system headers (a SOCKET fits as well).
    intptr_t handle_;
    int lastError_ = 0;
};

}  // namespace Tav::Launcher

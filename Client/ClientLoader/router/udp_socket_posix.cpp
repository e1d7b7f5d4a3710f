// BSD sockets behind UdpSocket. An unconnected UDP socket on Linux never reports ICMP
// port-unreachable, so the Winsock layer's SIO_UDP_CONNRESET switch has no counterpart here.
#include "router/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace Tav::Launcher {

namespace {

// Matches the -1 that socket() returns on failure; valid(), the destructor and move assignment
// compare against it to decide whether a descriptor is owned.
constexpr intptr_t kInvalid = -1;

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
    return Ipv4Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

}  // namespace

// SOCK_CLOEXEC closes the descriptor in any process started through exec; on failure errno is kept
// and the handle is set to kInvalid, so valid() reports false.
UdpSocket::UdpSocket() : handle_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {
    if (handle_ < 0) {
        lastError_ = errno;
        handle_ = kInvalid;
    }
}

UdpSocket::~UdpSocket() {
    if (handle_ != kInvalid) {
        ::close(static_cast<int>(handle_));
    }
}

// The source is left holding kInvalid, so its destructor closes nothing and exactly one object
// owns the descriptor.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), lastError_(other.lastError_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before taking the other's, or it would leak.
        if (handle_ != kInvalid) {
            ::close(static_cast<int>(handle_));
        }
        handle_ = std::exchange(other.handle_, kInvalid);
        lastError_ = other.lastError_;
    }
    return *this;
}

bool UdpSocket::valid() const { return handle_ != kInvalid; }

bool UdpSocket::Bind(const Ipv4Endpoint& endpoint) {
    const sockaddr_in address = ToSockaddr(endpoint);
    if (::bind(static_cast<int>(handle_), reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

std::optional<Ipv4Endpoint> UdpSocket::LocalEndpoint() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), &length) !=
            0 ||
        address.sin_family != AF_INET) {
        return std::nullopt;
    }
    return FromSockaddr(address);
}

bool UdpSocket::SendTo(const Ipv4Endpoint& to, std::span<const uint8_t> bytes) {
    const sockaddr_in address = ToSockaddr(to);
    const ssize_t sent = ::sendto(static_cast<int>(handle_), bytes.data(), bytes.size(),
                                  MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                                  sizeof address);
    // A datagram goes whole or not at all, so a partial count is reported as a failure with
    // EMSGSIZE.
    if (sent < 0 || static_cast<size_t>(sent) != bytes.size()) {
        lastError_ = sent < 0 ? errno : EMSGSIZE;
        return false;
    }
    return true;
}

UdpSocket::Wait UdpSocket::WaitReadable(int64_t timeoutMs) {
    pollfd entry{static_cast<int>(handle_), POLLIN, 0};
    // poll takes an int and waits forever on a negative value. The clamp turns -5 into 0 (just
    // look) and 5000000000 into INT_MAX.
    const int timeout = static_cast<int>(std::clamp<int64_t>(timeoutMs, 0, INT_MAX));
    const int ready = ::poll(&entry, 1, timeout);
    if (ready < 0) {
        lastError_ = errno;
        // A signal (the test router's SIGTERM) only ends this wait early; the caller looks at
        // its stop flag and waits again.
        return lastError_ == EINTR ? Wait::TimedOut : Wait::Failed;
    }
    if (ready == 0) {
        return Wait::TimedOut;
    }
    // POLLNVAL means the descriptor is not open. Other flags such as POLLERR still count as
    // Readable, so the following Receive collects the pending error into lastError().
    if ((entry.revents & POLLNVAL) != 0) {
        lastError_ = EBADF;
        return Wait::Failed;
    }
    return Wait::Readable;
}

std::optional<UdpDatagram> UdpSocket::Receive(size_t maxSize) {
    UdpDatagram datagram;
    // recvfrom writes at most maxSize bytes and discards the rest of a longer datagram; a 100-byte
    // datagram with maxSize 38 yields 38 bytes. `received` therefore never exceeds the buffer.
    datagram.bytes.resize(maxSize);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // MSG_DONTWAIT: poll may report a datagram that the kernel then drops (bad checksum), and a
    // blocking receive would then hang past the caller's deadline and stop checks.
    const ssize_t received =
        ::recvfrom(static_cast<int>(handle_), datagram.bytes.data(), datagram.bytes.size(),
                   MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), &length);
    if (received < 0) {
        lastError_ = errno;
        return std::nullopt;
    }
    // A sender address of another family cannot be turned into an Ipv4Endpoint, so the datagram is
    // dropped.
    if (address.sin_family != AF_INET) {
        return std::nullopt;
    }
    // Shrinks the buffer from maxSize to the bytes actually received, possibly zero for an empty
    // datagram.
    datagram.bytes.resize(static_cast<size_t>(received));
    datagram.from = FromSockaddr(address);
    return datagram;
}

}  // namespace Tav::Launcher

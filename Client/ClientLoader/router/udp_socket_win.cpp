// Winsock 2.2 behind UdpSocket. Each open socket holds one use of Winsock (WSAStartup when it is
// made, WSACleanup when it is closed), so the router client's worker and the test router need no
// set-up of their own. Unlike Linux, Windows reports an ICMP port-unreachable on an unconnected
// UDP socket as a reset of the next receive; that reporting is switched off on every socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "router/udp_socket.h"

namespace Tav::Launcher {

namespace {

const intptr_t kInvalid = static_cast<intptr_t>(INVALID_SOCKET);

SOCKET Native(intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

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

// Closes the socket and ends its use of Winsock.
void Close(intptr_t handle) {
    if (handle != kInvalid) {
        ::closesocket(Native(handle));
        ::WSACleanup();
    }
}

}  // namespace

UdpSocket::UdpSocket() : handle_(kInvalid) {
    WSADATA data{};
    if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0) {
        lastError_ = started;
        return;
    }
    // Not inherited by child processes, like SOCK_CLOEXEC on Linux (the launcher starts the game).
    const SOCKET socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        lastError_ = ::WSAGetLastError();
        ::WSACleanup();
        return;
    }
    handle_ = static_cast<intptr_t>(socket);
    // No connection resets from ICMP port-unreachable messages: a router that is down must look
    // like one that does not answer, not end the wait for the other endpoints' replies.
    BOOL reportResets = FALSE;
    DWORD returned = 0;
    (void)::WSAIoctl(socket, SIO_UDP_CONNRESET, &reportResets, sizeof reportResets, nullptr, 0, &returned, nullptr,
                     nullptr);
    // Receive never blocks (Linux passes MSG_DONTWAIT per call; Winsock has no such flag): the
    // wait may report a datagram that is then dropped, and a blocking receive would hang past the
    // caller's deadline.
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        lastError_ = ::WSAGetLastError();
        Close(handle_);
        handle_ = kInvalid;
    }
}

UdpSocket::~UdpSocket() {
    Close(handle_);
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), lastError_(other.lastError_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        Close(handle_);
        handle_ = std::exchange(other.handle_, kInvalid);
        lastError_ = other.lastError_;
    }
    return *this;
}

bool UdpSocket::valid() const { return handle_ != kInvalid; }

bool UdpSocket::Bind(const Ipv4Endpoint& endpoint) {
    const sockaddr_in address = ToSockaddr(endpoint);
    if (::bind(Native(handle_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        lastError_ = ::WSAGetLastError();
        return false;
    }
    return true;
}

std::optional<Ipv4Endpoint> UdpSocket::LocalEndpoint() const {
    sockaddr_in address{};
    int length = sizeof address;
    if (::getsockname(Native(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return std::nullopt;
    }
    return FromSockaddr(address);
}

bool UdpSocket::SendTo(const Ipv4Endpoint& to, std::span<const uint8_t> bytes) {
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        lastError_ = WSAEMSGSIZE;
        return false;
    }
    const sockaddr_in address = ToSockaddr(to);
    const int sent = ::sendto(Native(handle_), reinterpret_cast<const char*>(bytes.data()),
                              static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&address),
                              sizeof address);
    if (sent == SOCKET_ERROR || static_cast<size_t>(sent) != bytes.size()) {
        lastError_ = sent == SOCKET_ERROR ? ::WSAGetLastError() : WSAEMSGSIZE;
        return false;
    }
    return true;
}

UdpSocket::Wait UdpSocket::WaitReadable(int64_t timeoutMs) {
    if (handle_ == kInvalid) {
        lastError_ = WSAENOTSOCK;
        return Wait::Failed;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(handle_), &readable);
    const int64_t clamped = std::clamp<int64_t>(timeoutMs, 0, INT_MAX);
    timeval timeout{};
    timeout.tv_sec = static_cast<long>(clamped / 1000);
    timeout.tv_usec = static_cast<long>((clamped % 1000) * 1000);
    const int ready = ::select(0, &readable, nullptr, nullptr, &timeout);
    if (ready == SOCKET_ERROR) {
        lastError_ = ::WSAGetLastError();
        return Wait::Failed;
    }
    return ready == 0 ? Wait::TimedOut : Wait::Readable;
}

std::optional<UdpDatagram> UdpSocket::Receive(size_t maxSize) {
    UdpDatagram datagram;
    datagram.bytes.resize(std::min<size_t>(maxSize, INT_MAX));
    sockaddr_in address{};
    int length = sizeof address;
    int received = ::recvfrom(Native(handle_), reinterpret_cast<char*>(datagram.bytes.data()),
                              static_cast<int>(datagram.bytes.size()), 0, reinterpret_cast<sockaddr*>(&address),
                              &length);
    if (received == SOCKET_ERROR) {
        lastError_ = ::WSAGetLastError();
        // A datagram longer than the buffer arrives cut to it, as on Linux; Winsock fills the
        // buffer and the sender's address and reports the cut as this error.
        if (lastError_ != WSAEMSGSIZE) {
            return std::nullopt;
        }
        received = static_cast<int>(datagram.bytes.size());
    }
    if (address.sin_family != AF_INET) {
        return std::nullopt;
    }
    datagram.bytes.resize(static_cast<size_t>(received));
    datagram.from = FromSockaddr(address);
    return datagram;
}

}  // namespace Tav::Launcher

#include "router/udp_socket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace Tav::Launcher {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

UdpSocket BoundSocket() {
    UdpSocket socket;
    EXPECT_TRUE(socket.valid()) << "Winsock error " << socket.lastError();
    EXPECT_TRUE(socket.Bind({kLoopback, 0})) << "Winsock error " << socket.lastError();
    return socket;
}

Ipv4Endpoint EndpointOf(const UdpSocket& socket) {
    const std::optional<Ipv4Endpoint> endpoint = socket.LocalEndpoint();
    EXPECT_TRUE(endpoint.has_value());
    return endpoint.value_or(Ipv4Endpoint{});
}

// Winsock reports a datagram longer than the buffer as an error; the socket hands it on cut to
// the buffer, with its sender, as on Linux.
TEST(UdpSocketTest, LongDatagramArrivesCutToTheBuffer) {
    UdpSocket receiver = BoundSocket();
    UdpSocket sender = BoundSocket();
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(sender.SendTo(EndpointOf(receiver), bytes));
    ASSERT_EQ(receiver.WaitReadable(5000), UdpSocket::Wait::Readable);
    const std::optional<UdpDatagram> datagram = receiver.Receive(38);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->bytes, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 38));
    EXPECT_EQ(datagram->from, EndpointOf(sender));
    // Nothing is left of it, and an empty socket neither blocks nor invents a datagram.
    EXPECT_EQ(receiver.WaitReadable(0), UdpSocket::Wait::TimedOut);
    EXPECT_EQ(receiver.Receive(38), std::nullopt);
}

// A request to a port where nobody listens brings back an ICMP port-unreachable; on Windows that
// would fail the next receive with a reset unless the socket switched it off. The reply that
// then comes from the router that does answer must get through.
TEST(UdpSocketTest, PortUnreachableDoesNotHideTheNextReply) {
    UdpSocket client = BoundSocket();
    Ipv4Endpoint closed;
    {
        UdpSocket gone = BoundSocket();
        closed = EndpointOf(gone);
    }
    const std::vector<uint8_t> request{1, 2, 3};
    ASSERT_TRUE(client.SendTo(closed, request));
    UdpSocket router = BoundSocket();
    ASSERT_TRUE(client.SendTo(EndpointOf(router), request));
    ASSERT_EQ(router.WaitReadable(5000), UdpSocket::Wait::Readable);
    const std::optional<UdpDatagram> asked = router.Receive(1500);
    ASSERT_TRUE(asked.has_value());
    ASSERT_TRUE(router.SendTo(asked->from, std::vector<uint8_t>{4, 5}));

    ASSERT_EQ(client.WaitReadable(5000), UdpSocket::Wait::Readable);
    const std::optional<UdpDatagram> reply = client.Receive(1500);
    ASSERT_TRUE(reply.has_value()) << "Winsock error " << client.lastError();
    EXPECT_EQ(reply->bytes, (std::vector<uint8_t>{4, 5}));
}

}  // namespace
}  // namespace Tav::Launcher

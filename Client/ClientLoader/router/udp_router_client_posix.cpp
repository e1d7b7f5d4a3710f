// Name resolution through getaddrinfo (Winsock's in a Windows layer).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "router/udp_router_client.h"

namespace Tav::Launcher {

// Asks getaddrinfo for IPv4 UDP results only, with no service name, so the port always comes from
// the address and not the resolver.
std::vector<Ipv4Endpoint> ResolveRouterAddress(const RouterAddress& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    // A failed lookup yields an empty list, which a check reports as unreachable.
    if (::getaddrinfo(address.host.c_str(), nullptr, &hints, &results) != 0) {
        return {};
    }
    std::vector<uint32_t> addresses;
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
        // Skips entries too short to hold a sockaddr_in, so the cast below never reads past the
        // entry.
        if (result->ai_family != AF_INET || result->ai_addr == nullptr ||
            result->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        addresses.push_back(ntohl(ipv4->sin_addr.s_addr));
    }
    ::freeaddrinfo(results);
    // Keeps the first of each repeated address in the resolver's order, so no address gets extra
    // attempts.
    return RouterEndpoints(addresses, address.port);
}

}  // namespace Tav::Launcher

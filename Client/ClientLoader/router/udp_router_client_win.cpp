// Name resolution through Winsock's GetAddrInfoW, with one use of Winsock 2.2 for the call. The
// host name goes to the system as UTF-16.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/text.h"
#include "router/udp_router_client.h"

namespace Tav::Launcher {

std::vector<Ipv4Endpoint> ResolveRouterAddress(const RouterAddress& address) {
    // Invalid UTF-8 (and an empty name) resolves to nothing, as getaddrinfo refuses those too.
    const std::u16string host = Utf8ToWide(address.host);
    if (host.empty()) {
        return {};
    }
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return {};
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    ADDRINFOW* results = nullptr;
    std::vector<uint32_t> addresses;
    if (::GetAddrInfoW(reinterpret_cast<const wchar_t*>(host.c_str()), nullptr, &hints, &results) == 0) {
        for (const ADDRINFOW* result = results; result != nullptr; result = result->ai_next) {
            if (result->ai_family != AF_INET || result->ai_addr == nullptr ||
                result->ai_addrlen < sizeof(sockaddr_in)) {
                continue;
            }
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
            addresses.push_back(ntohl(ipv4->sin_addr.s_addr));
        }
        ::FreeAddrInfoW(results);
    }
    ::WSACleanup();
    return RouterEndpoints(addresses, address.port);
}

}  // namespace Tav::Launcher

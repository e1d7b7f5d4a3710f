// Fuzzes ParseRouterReply with arbitrary datagrams. Beyond not crashing: scrambling must be its
// own inverse on any input, and an accepted reply rebuilt by the test router must read the same.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "router/router_server.h"
#include "router/udp_router_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Replies are read from a 1500-byte buffer; a little more covers the cut.
    if (size > 2048) {
        return 0;
    }
    using namespace Tav::Launcher;
    const std::vector<uint8_t> input(data, data + size);

    std::vector<uint8_t> twice = input;
    ScrambleDatagram(twice);
    ScrambleDatagram(twice);
    if (twice != input) {
        std::abort();
    }

    const std::optional<RouterAnswer> answer = ParseRouterReply(input);
    if (answer) {
        std::array<uint8_t, kRouterNonceSize> header{};
        std::copy_n(input.begin(), kRouterNonceSize, header.begin());
        if (ParseRouterReply(BuildRouterReply(header, *answer)) != answer) {
            std::abort();
        }
    }
    (void)ParseRouterRequest(input);
    return 0;
}

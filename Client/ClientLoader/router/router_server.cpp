/*
 * Implements the test router's side of the datagram format and serves it on a socket. A request is
 * unscrambled and must carry the big-endian magic, version byte 1 and "QERV" before its 12-byte
 * nonce is returned; a reply is laid out in clear with that nonce, the magic, "PSRV", four
 * little-endian version fields and a maintenance byte, then scrambled. RouterServer::ServeOnce
 * joins them: one wait, one receive, at most one call to decide_ and one reply, and a log line for
 * every datagram it receives.
 */
#include "router/router_server.h"

#include <algorithm>
#include <utility>

#include "core/build_version.h"

namespace Tav::Launcher {

namespace {

// Anything up to the largest UDP payload is read whole, so that an oversized request is seen as
// what it is and not cut down to something that looks valid.
constexpr size_t kMaxDatagram = 65536;

// Tags sit at offset 17, after the 12 nonce bytes, 4 magic bytes and the version byte; a request
// ends right after its tag (21 bytes).
constexpr std::array<uint8_t, 4> kRequestTag = {'Q', 'E', 'R', 'V'};
constexpr std::array<uint8_t, 4> kReplyTag = {'P', 'S', 'R', 'V'};

// Version fields are little-endian while the magic is big-endian: 0x01020304 becomes 04 03 02 01.
void PutLittleEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace

std::optional<std::array<uint8_t, kRouterNonceSize>> ParseRouterRequest(
    std::span<const uint8_t> datagram) {
    // Exact size only: a longer datagram with a valid 21-byte prefix is still rejected, which is
    // why the server receives up to kMaxDatagram.
    if (datagram.size() != kRouterRequestSize) {
        return std::nullopt;
    }
    // The input is const and ScrambleDatagram works in place; because scrambling is its own
    // inverse, one call on the received bytes gives the plain request.
    std::array<uint8_t, kRouterRequestSize> request{};
    std::copy(datagram.begin(), datagram.end(), request.begin());
    ScrambleDatagram(request);
    const uint32_t magic = (uint32_t{request[12]} << 24) | (uint32_t{request[13]} << 16) |
                           (uint32_t{request[14]} << 8) | uint32_t{request[15]};
    // The version byte must be exactly 1 here, whereas the client's reply parser tests only its
    // low bit.
    if (magic != kRouterMagic || request[16] != 1 ||
        !std::equal(kRequestTag.begin(), kRequestTag.end(), request.begin() + 17)) {
        return std::nullopt;
    }
    std::array<uint8_t, kRouterNonceSize> nonce{};
    std::copy_n(request.begin(), kRouterNonceSize, nonce.begin());
    return nonce;
}

std::vector<uint8_t> BuildRouterReply(const std::array<uint8_t, kRouterNonceSize>& header,
                                      const RouterAnswer& answer) {
    // Zero-filled at kRouterReplyMinSize; bytes 0 to 37 are all written below, the maintenance
    // byte last at 37.
    std::vector<uint8_t> reply(kRouterReplyMinSize);
    std::copy(header.begin(), header.end(), reply.begin());
    reply[12] = static_cast<uint8_t>(kRouterMagic >> 24);
    reply[13] = static_cast<uint8_t>(kRouterMagic >> 16);
    reply[14] = static_cast<uint8_t>(kRouterMagic >> 8);
    reply[15] = static_cast<uint8_t>(kRouterMagic);
    reply[16] = 1;
    std::copy(kReplyTag.begin(), kReplyTag.end(), reply.begin() + 17);
    PutLittleEndian32(&reply[21], answer.requiredVersion.major);
    PutLittleEndian32(&reply[25], answer.requiredVersion.minor);
    PutLittleEndian32(&reply[29], answer.requiredVersion.patch);
    PutLittleEndian32(&reply[33], answer.requiredVersion.build);
    reply[37] = answer.maintenance ? 1 : 0;
    // The key comes from bytes 0 to 7, which scrambling leaves as they are, so the client recovers
    // the plain reply with the same call.
    ScrambleDatagram(reply);
    return reply;
}

std::string ToString(const Ipv4Endpoint& endpoint) {
    const uint32_t a = endpoint.address;
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF) + ":" +
           std::to_string(endpoint.port);
}

RouterServer::RouterServer(UdpSocket socket, Decide decide, Log log)
    : socket_(std::move(socket)), decide_(std::move(decide)), log_(std::move(log)) {}

// Timeouts and ignored datagrams return true so a serving loop keeps going; only a failed wait
// ends it.
bool RouterServer::ServeOnce(int64_t waitMs) {
    switch (socket_.WaitReadable(waitMs)) {
        case UdpSocket::Wait::Failed:
            return false;
        case UdpSocket::Wait::TimedOut:
            return true;
        case UdpSocket::Wait::Readable:
            break;
    }
    const std::optional<UdpDatagram> datagram = socket_.Receive(kMaxDatagram);
    if (!datagram) {
        return true;  // dropped between the wait and the receive, or an error to collect
    }
    const std::string from = ToString(datagram->from);
    const auto nonce = ParseRouterRequest(datagram->bytes);
    if (!nonce) {
        log_("ignored " + std::to_string(datagram->bytes.size()) + " bytes from " + from +
             ": not a router request");
        return true;
    }
    // Asked only after a request has passed every check, so junk datagrams never reach the
    // decision.
    const RouterDecision decision = decide_();
    if (!decision.answer) {
        log_("request from " + from + ": no answer (" + decision.silenceReason + ")");
        return true;
    }
    const std::vector<uint8_t> reply = BuildRouterReply(*nonce, *decision.answer);
    // A failed send is only noted in the log; ServeOnce still returns true.
    const bool sent = socket_.SendTo(datagram->from, reply);
    log_("request from " + from + ": required " + ToString(decision.answer->requiredVersion) +
         ", maintenance " + (decision.answer->maintenance ? "true" : "false") +
         (sent ? "" : " (send failed)"));
    return true;
}

}  // namespace Tav::Launcher

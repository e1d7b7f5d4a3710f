#include "router/udp_router_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "router/udp_socket.h"

namespace Tav::Launcher {

namespace {

// A reply larger than an Ethernet frame's payload is cut; the fields that matter are in the
// first 38 bytes.
constexpr size_t kReceiveBufferSize = 1500;
// The longest single wait, so that a stop request is noticed within about this time.
constexpr int64_t kStopSliceMs = 100;

constexpr std::array<uint8_t, 4> kRequestTag = {'Q', 'E', 'R', 'V'};
constexpr std::array<uint8_t, 4> kReplyTag = {'P', 'S', 'R', 'V'};

void PutBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t GetBigEndian32(const uint8_t* in) {
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
           uint32_t{in[3]};
}

uint32_t GetLittleEndian32(const uint8_t* in) {
    return uint32_t{in[0]} | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16) |
           (uint32_t{in[3]} << 24);
}

// The resolver's answer, looked up on a thread of its own that is left behind when a stop comes
// first: name resolution cannot be interrupted, and with a dead DNS server it takes as long as the
// system's resolver keeps trying (tens of seconds), which must not hold the launcher's exit.
// Nothing when stopped. Without a thread to spare, the lookup runs here.
std::optional<std::vector<Ipv4Endpoint>> ResolveUnlessStopped(const UdpRouterClient::Resolver& resolver,
                                                              const RouterAddress& address,
                                                              const std::stop_token& stop) {
    struct Lookup {
        std::mutex mutex;
        std::condition_variable_any done;
        bool finished = false;
        std::vector<Ipv4Endpoint> endpoints;
    };
    auto lookup = std::make_shared<Lookup>();
    try {
        // The thread owns its copies of the resolver and the address, and a share of the result.
        std::thread([lookup, resolver, address] {
            std::vector<Ipv4Endpoint> endpoints = resolver(address);
            std::lock_guard lock(lookup->mutex);
            lookup->endpoints = std::move(endpoints);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return resolver(address);
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait(lock, stop, [&] { return lookup->finished; })) {
        return std::nullopt;
    }
    return std::move(lookup->endpoints);
}

}  // namespace

void ScrambleDatagram(std::span<uint8_t> datagram) {
    if (datagram.size() <= 8) {
        return;
    }
    // uint8_t arithmetic wraps modulo 256 once cast back, as the format requires.
    uint8_t k = datagram[0];
    for (unsigned i = 1; i <= 8; ++i) {
        k = static_cast<uint8_t>(k ^ static_cast<uint8_t>(datagram[k & 7] + i));
    }
    uint8_t s = static_cast<uint8_t>(static_cast<uint8_t>(datagram[k & 7] + 9) ^ k);
    const uint8_t step = static_cast<uint8_t>(datagram[2] ^ datagram[3] ^ datagram[4] ^
                                              datagram[5] ^ datagram[6] ^ datagram[7]);
    for (size_t j = 8; j < datagram.size(); ++j) {
        datagram[j] = static_cast<uint8_t>(datagram[j] ^ s);
        s = static_cast<uint8_t>(s + step);
    }
}

std::vector<Ipv4Endpoint> RouterEndpoints(std::span<const uint32_t> addresses, uint16_t port) {
    std::vector<Ipv4Endpoint> endpoints;
    for (const uint32_t address : addresses) {
        const Ipv4Endpoint endpoint{address, port};
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
            endpoints.push_back(endpoint);
        }
    }
    return endpoints;
}

std::vector<uint8_t> BuildRouterRequest(const std::array<uint8_t, kRouterNonceSize>& nonce) {
    std::vector<uint8_t> request(kRouterRequestSize);
    std::copy(nonce.begin(), nonce.end(), request.begin());
    PutBigEndian32(&request[12], kRouterMagic);
    request[16] = 1;
    std::copy(kRequestTag.begin(), kRequestTag.end(), request.begin() + 17);
    ScrambleDatagram(request);
    return request;
}

std::optional<RouterAnswer> ParseRouterReply(std::span<const uint8_t> datagram) {
    if (datagram.size() < kRouterReplyMinSize) {
        return std::nullopt;
    }
    std::vector<uint8_t> reply(datagram.begin(), datagram.end());
    ScrambleDatagram(reply);
    if (GetBigEndian32(&reply[12]) != kRouterMagic || (reply[16] & 1) == 0 ||
        !std::equal(kReplyTag.begin(), kReplyTag.end(), reply.begin() + 17)) {
        return std::nullopt;
    }
    RouterAnswer answer;
    answer.requiredVersion =
        BuildVersion{GetLittleEndian32(&reply[21]), GetLittleEndian32(&reply[25]),
                     GetLittleEndian32(&reply[29]), GetLittleEndian32(&reply[33])};
    answer.maintenance = reply[37] != 0;
    return answer;
}

UdpRouterClient::UdpRouterClient(EventLoop& loop, RouterAddress address, UdpRouterSettings settings,
                                 Resolver resolver)
    : loop_(loop),
      address_(std::move(address)),
      settings_(settings),
      resolver_(std::move(resolver)) {}

UdpRouterClient::~UdpRouterClient() {
    if (current_) {
        abandoned_.push_back(std::move(*current_));
        current_.reset();
    }
    for (Worker& worker : abandoned_) {
        Abandon(worker);
    }
    for (Worker& worker : abandoned_) {
        worker.thread.join();
    }
}

void UdpRouterClient::Abandon(Worker& worker) {
    worker.gate->Close();
    worker.thread.request_stop();
}

void UdpRouterClient::JoinFinished() {
    std::erase_if(abandoned_, [](Worker& worker) {
        if (!worker.finished->load()) {
            return false;
        }
        worker.thread.join();
        return true;
    });
}

void UdpRouterClient::Check(uint64_t checkId, IEventSink& sink) {
    // 1. A running check is abandoned: once its gate is closed it posts nothing more. It is not
    //    waited for (it may be inside name resolution); it finishes in the background.
    if (current_) {
        Abandon(*current_);
        abandoned_.push_back(std::move(*current_));
        current_.reset();
    }
    JoinFinished();

    // 2. A fresh worker with its own stop token and gate.
    try {
        Worker worker{{}, std::make_shared<PostGate>(), std::make_shared<std::atomic<bool>>(false)};
        worker.thread = std::jthread([this, checkId, &sink, gate = worker.gate,
                                      finished = worker.finished](std::stop_token stop) {
            RunCheck(std::move(stop), checkId, sink, *gate);
            finished->store(true);
        });
        current_ = std::move(worker);
    } catch (const std::system_error&) {
        // 3. No thread: the caller still gets its one result, directly.
        sink.OnEvent(Events::RouterUnreachable{checkId});
    }
}

void UdpRouterClient::RunCheck(std::stop_token stop, uint64_t checkId, IEventSink& sink,
                               PostGate& gate) const {
    using Clock = std::chrono::steady_clock;

    // 1. Resolve (given up at once on a stop) and open the socket (closed on every way out by its
    //    destructor).
    std::optional<std::vector<Ipv4Endpoint>> resolved = ResolveUnlessStopped(resolver_, address_, stop);
    if (!resolved || stop.stop_requested()) {
        return;
    }
    std::vector<Ipv4Endpoint> endpoints = std::move(*resolved);
    UdpSocket socket;

    // 2. Nothing to ask, or nothing to ask with.
    if (endpoints.empty() || !socket.valid() || settings_.attempts < 1) {
        gate.Post(loop_, sink, Events::RouterUnreachable{checkId});
        return;
    }

    // 3. Spread the checks of many players over the router's addresses.
    std::mt19937 generator(std::random_device{}());
    std::shuffle(endpoints.begin(), endpoints.end(), generator);

    // 4. Go round the shuffled list, one request per attempt.
    for (int32_t attempt = 0; attempt < settings_.attempts; ++attempt) {
        const Ipv4Endpoint& endpoint = endpoints[static_cast<size_t>(attempt) % endpoints.size()];

        std::array<uint8_t, kRouterNonceSize> nonce{};
        for (uint8_t& byte : nonce) {
            byte = static_cast<uint8_t>(generator() >> 24);
        }
        if (!socket.SendTo(endpoint, BuildRouterRequest(nonce))) {
            continue;
        }

        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(settings_.replyTimeout);
        for (;;) {
            if (stop.stop_requested()) {
                return;
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                break;
            }
            const int64_t left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            const UdpSocket::Wait wait = socket.WaitReadable(std::min(left, kStopSliceMs));
            if (wait == UdpSocket::Wait::Failed) {
                break;
            }
            if (wait == UdpSocket::Wait::TimedOut) {
                continue;
            }
            const std::optional<UdpDatagram> datagram = socket.Receive(kReceiveBufferSize);
            // Only the endpoint that was asked may answer: anything else on this port is noise
            // or a forged answer.
            if (!datagram || datagram->bytes.empty() || datagram->from != endpoint) {
                continue;
            }
            if (const std::optional<RouterAnswer> answer = ParseRouterReply(datagram->bytes)) {
                gate.Post(loop_, sink,
                          Events::RouterAnswered{answer->requiredVersion, answer->maintenance,
                                                 checkId});
                return;
            }
        }
    }

    // 5. Every attempt ran out.
    gate.Post(loop_, sink, Events::RouterUnreachable{checkId});
}

}  // namespace Tav::Launcher

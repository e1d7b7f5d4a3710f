#include "http/host_lookup_posix.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace Tav::Launcher {

namespace {

using Clock = std::chrono::steady_clock;

// How long found addresses are used without asking again: curl's own default.
constexpr std::chrono::seconds kKeepAddresses{60};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), AsciiLower);
    return lowered;
}

bool SameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// The system's answer for `host`: the numeric addresses in its order, each once; empty when the
// name does not resolve. Blocks for as long as the system's resolver takes.
std::vector<std::string> SystemAddresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return {};
    std::vector<std::string> addresses;
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        std::string address;
        if (result->ai_family == AF_INET && result->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
            if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) address = text;
        } else if (result->ai_family == AF_INET6 && result->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
            if (::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text) != nullptr) {
                address = "[" + std::string(text) + "]";
            }
        }
        if (!address.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(std::move(address));
        }
    }
    ::freeaddrinfo(results);
    return addresses;
}

}  // namespace

// One lookup under way; its waiters and its thread share it.
struct PendingLookup {
    std::condition_variable changed;
    bool done = false;
    std::vector<std::string> addresses;
};

struct HostLookups::Shared {
    struct Entry {
        std::shared_ptr<PendingLookup> pending;  // set while a lookup runs
        std::vector<std::string> addresses;      // the last found ones, while fresh
        Clock::time_point freshUntil{};
    };

    std::mutex mutex;
    std::map<std::string, Entry> entries;  // by host name in lower case
};

HostLookups::HostLookups() : shared_(std::make_shared<Shared>()) {}

HostLookups::~HostLookups() = default;

LookupAnswer HostLookups::LookUp(std::string_view host, Clock::time_point deadline, std::stop_token stop) {
    const std::string key = Lowered(host);
    Shared& shared = *shared_;
    bool stopped = false;
    std::shared_ptr<PendingLookup> pending;
    {
        std::unique_lock lock(shared.mutex);
        const Clock::time_point now = Clock::now();
        // Answers nobody asked for again are dropped, so the table stays as small as the set of
        // hosts in use.
        std::erase_if(shared.entries, [&](const auto& item) {
            return !item.second.pending && item.second.freshUntil <= now && item.first != key;
        });
        Shared::Entry& entry = shared.entries[key];
        if (!entry.addresses.empty() && now < entry.freshUntil) {
            return LookupAnswer{LookupStatus::Found, entry.addresses};
        }
        if (!entry.pending) {
            auto started = std::make_shared<PendingLookup>();
            try {
                // The thread holds its own share of everything it touches: it may finish long
                // after every caller has given up on it, and after this object has gone.
                std::thread([shared = shared_, started, key] {
                    std::vector<std::string> addresses = SystemAddresses(key);
                    std::lock_guard done(shared->mutex);
                    started->done = true;
                    started->addresses = addresses;
                    const auto found = shared->entries.find(key);
                    if (found != shared->entries.end() && found->second.pending == started) {
                        found->second.pending.reset();
                        found->second.addresses = std::move(addresses);
                        found->second.freshUntil = Clock::now() + kKeepAddresses;
                    }
                    started->changed.notify_all();
                }).detach();
            } catch (const std::system_error&) {
                return LookupAnswer{LookupStatus::Unavailable, {}};
            }
            entry.pending = std::move(started);
        }
        pending = entry.pending;
    }

    // The stop callback takes the lock, so it is registered without holding it (a stop requested
    // earlier runs the callback right here).
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(shared.mutex);
        stopped = true;
        pending->changed.notify_all();
    });
    std::unique_lock lock(shared.mutex);
    pending->changed.wait_until(lock, deadline, [&] { return pending->done || stopped; });
    if (pending->done) {
        if (pending->addresses.empty()) return LookupAnswer{LookupStatus::NotFound, {}};
        return LookupAnswer{LookupStatus::Found, pending->addresses};
    }
    return LookupAnswer{stopped ? LookupStatus::Stopped : LookupStatus::TimedOut, {}};
}

bool IsNumericHost(std::string_view host) {
    if (host.starts_with('[')) return true;
    in_addr ipv4{};
    return ::inet_pton(AF_INET, std::string(host).c_str(), &ipv4) == 1;
}

bool BypassesProxy(std::string_view host, std::string_view bypass) {
    if (bypass == "*") return true;
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty()) return false;
    const auto isSeparator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    std::size_t position = 0;
    while (position < bypass.size()) {
        while (position < bypass.size() && isSeparator(bypass[position])) ++position;
        std::size_t end = position;
        while (end < bypass.size() && !isSeparator(bypass[end])) ++end;
        std::string_view token = bypass.substr(position, end - position);
        position = end;
        if (token.ends_with('.')) token.remove_suffix(1);
        if (token.starts_with('.')) token.remove_prefix(1);
        if (token.empty()) continue;
        if (SameNoCase(token, host)) return true;
        if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
            SameNoCase(token, host.substr(host.size() - token.size()))) {
            return true;
        }
    }
    return false;
}

}  // namespace Tav::Launcher

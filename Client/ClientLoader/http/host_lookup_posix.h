// HostLookups: the HTTP client's own name resolution, so that a dead DNS server never holds a
// request.
//
// libcurl resolves on a thread of its own (Debian's libcurl4 uses its threaded resolver), but it
// waits for that thread whenever a transfer ends while the thread still runs: a transfer removed
// on a stop, or one that reached its connect time-out, blocks until getaddrinfo gives up (10 to
// 20 s with a silent DNS server). So the client looks the names up itself, each on a thread that
// is left behind when the wait ends early (a stop, the connect time-out), and hands the addresses
// to curl (CURLOPT_RESOLVE), which then starts no resolver at all.
//
// Threads: any number of threads may look up at once. A name already being looked up is not
// asked again: later callers wait for the same lookup. Found addresses are kept for a minute (as
// curl's own cache does); failures are not kept. A lookup thread owns a share of the state it
// writes, so the HostLookups object may go while lookups still run.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace Tav::Launcher {

enum class LookupStatus {
    // `addresses` holds the host's addresses (numeric, IPv6 ones in "[" "]"), in the system's order.
    Found,
    // The system answered that the name does not resolve (or resolution failed outright).
    NotFound,
    // The deadline passed first; the lookup goes on in the background and its answer is kept.
    TimedOut,
    // A stop was requested first.
    Stopped,
    // No thread could be started: the caller leaves the name to curl.
    Unavailable,
};

struct LookupAnswer {
    LookupStatus status = LookupStatus::NotFound;
    std::vector<std::string> addresses;
};

class HostLookups {
public:
    HostLookups();
    ~HostLookups();
    HostLookups(const HostLookups&) = delete;
    HostLookups& operator=(const HostLookups&) = delete;

    // The addresses of `host` (a name, not a numeric address), waiting until `deadline` at most
    // and ending at once on a stop request.
    [[nodiscard]] LookupAnswer LookUp(std::string_view host, std::chrono::steady_clock::time_point deadline,
                                      std::stop_token stop);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// True for a host that is a numeric IPv4 address or a bracketed IPv6 one: curl resolves nothing
// for those.
[[nodiscard]] bool IsNumericHost(std::string_view host);

// True when curl's no_proxy rules (a list separated by "," or blanks, "*" alone for every host,
// a leading or trailing "." ignored, a name matching itself and every name under it, any letter
// case) send a request to the host name `host` past the proxy. Numeric hosts are not judged here
// (they need no lookup either way).
[[nodiscard]] bool BypassesProxy(std::string_view host, std::string_view bypass);

}  // namespace Tav::Launcher

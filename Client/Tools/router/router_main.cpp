// tav-router: answers the launcher's router checks on one UDP address, with a fixed answer from
// the command line or the answer of a router file read for every request. Logs one line per
// datagram to standard output; ends cleanly on SIGINT or SIGTERM (Ctrl+C or Ctrl+Break, or the
// console closing, on Windows).
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/build_version.h"
#include "core/text.h"
#include "router/file_router_client.h"
#include "router/router_server.h"
#include "router/udp_router_client.h"
#include "router/udp_socket.h"
#include "stop_signals.h"
#include "tool_main.h"

namespace {

using namespace Tav::Launcher;

// The default port here must match the one in Options::bind.
constexpr const char* kUsage =
    "usage: tav-router [--bind HOST:PORT] (--version A.B.C.D [--maintenance] | --router-file PATH"
    " | --silent)\n"
    "  --bind HOST:PORT    UDP address to answer on (default 127.0.0.1:30584; port 0 picks one)\n"
    "  --version A.B.C.D   the build the router requires\n"
    "  --maintenance       report the game as in maintenance (with --version)\n"
    "  --router-file PATH  take the answer from a router file, read again for every request\n"
    "  --silent            log requests but never answer (an unreachable router)\n";

// After ParseOptions, version and routerFile are never both set, and at least one of version,
// routerFile or silent is set; silent may still come with version.
struct Options {
    RouterAddress bind{"127.0.0.1", 30584};
    std::optional<BuildVersion> version;
    bool maintenance = false;
    std::optional<std::filesystem::path> routerFile;
    bool silent = false;
};

// Splits at the last colon, so the host part may itself hold colons: "localhost:0" gives host
// "localhost" and port 0. ":80" (empty host), "host:" (empty port), "host:12x" (trailing text) and
// "host:70000" (above 65535) are all rejected. The host text itself is not checked here.
std::optional<RouterAddress> ParseHostPort(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    const std::string_view portText = text.substr(colon + 1);
    // The port is parsed as unsigned so values above 65535 can be rejected before they are
    // narrowed to uint16_t.
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
        port > 65535) {
        return std::nullopt;
    }
    return RouterAddress{std::string(text.substr(0, colon)), static_cast<uint16_t>(port)};
}

// Nothing (after printing the reason) when the command line is not usable.
std::optional<Options> ParseOptions(const std::vector<std::string>& argv) {
    Options options;
    bool maintenanceGiven = false;
    const size_t argc = argv.size();
    for (size_t i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // When a value-taking option is the last argument, none of the value branches match and it
        // falls through to the final error as incomplete.
        const bool hasValue = i + 1 < argc;
        if (arg == "--bind" && hasValue) {
            // The pre-increment consumes the value, so the loop's own increment moves past it.
            const auto bind = ParseHostPort(argv[++i]);
            if (!bind) {
                std::fprintf(stderr, "tav-router: --bind needs HOST:PORT, not \"%s\"\n", argv[i].c_str());
                return std::nullopt;
            }
            options.bind = *bind;
        } else if (arg == "--version" && hasValue) {
            // A repeated --version replaces the earlier one.
            options.version = ParseBuildVersion(argv[++i]);
            if (!options.version) {
                std::fprintf(stderr, "tav-router: \"%s\" is not a build version\n", argv[i].c_str());
                return std::nullopt;
            }
        } else if (arg == "--router-file" && hasValue) {
            const std::string& path = argv[++i];
            // Bytes that are not UTF-8 are kept as they are instead of being converted, so such a
            // name still reaches the file.
            if (!IsValidUtf8(path)) {
                options.routerFile = std::filesystem::path(path);  // Linux: a name's own bytes
            } else {
                options.routerFile = PathFromUtf8(path);
            }
        } else if (arg == "--maintenance") {
            options.maintenance = true;
            maintenanceGiven = true;
        } else if (arg == "--silent") {
            options.silent = true;
        } else {
            std::fprintf(stderr, "tav-router: unknown or incomplete option \"%s\"\n", argv[i].c_str());
            return std::nullopt;
        }
    }
    if (options.version && options.routerFile) {
        std::fprintf(stderr, "tav-router: give either --version or --router-file, not both\n");
        return std::nullopt;
    }
    // --silent alone is enough, because it never needs an answer.
    if (!options.version && !options.routerFile && !options.silent) {
        std::fprintf(stderr, "tav-router: give --version or --router-file\n");
        return std::nullopt;
    }
    if (maintenanceGiven && options.routerFile) {
        std::fprintf(stderr,
                     "tav-router: --maintenance goes with --version; the router file "
                     "says maintenance=true itself\n");
        return std::nullopt;
    }
    return options;
}

// Flushes after every line so that a process reading piped standard output sees each datagram's
// line at once.
void Log(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Reads the router file for each request; logs when what it says changes.
class RouterFileDecider {
public:
    explicit RouterFileDecider(std::filesystem::path path) : path_(std::move(path)) {}

    // Re-reads the file on every request, so edits take effect on the next datagram. It logs only
    // on the first call or when the answer changes, including a change between valid and missing.
    RouterDecision operator()() {
        const std::optional<RouterAnswer> answer = ReadRouterFile(path_);
        // seen_ is needed because last_ starts empty, the same value a missing file gives; without
        // it, a file missing from the start would never be logged.
        if (!seen_ || answer != last_) {
            seen_ = true;
            last_ = answer;
            Log(answer ? "router file " + PathForMessage(path_) + ": required " +
                             ToString(answer->requiredVersion) + ", maintenance " +
                             (answer->maintenance ? "true" : "false")
                       : "router file " + PathForMessage(path_) + " is missing or invalid");
        }
        if (!answer) {
            return {std::nullopt, "router file missing or invalid"};
        }
        return {answer, {}};
    }

private:
    std::filesystem::path path_;
    bool seen_ = false;
    std::optional<RouterAnswer> last_;
};

}  // namespace

int ToolMain(const std::vector<std::string>& arguments) {
    const std::optional<Options> options = ParseOptions(arguments);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // Only the first resolved IPv4 address is bound.
    const std::vector<Ipv4Endpoint> addresses = ResolveRouterAddress(options->bind);
    if (addresses.empty()) {
        std::fprintf(stderr, "tav-router: cannot resolve \"%s\" to an IPv4 address\n",
                     options->bind.host.c_str());
        return 1;
    }
    UdpSocket socket;
    // valid() reports whether the socket was created; Bind can fail separately, for example when
    // the port is taken. Both cases report lastError.
    if (!socket.valid() || !socket.Bind(addresses.front())) {
        const std::string reason = SystemErrorText(socket.lastError());
        std::fprintf(stderr, "tav-router: cannot bind %s: %s\n",
                     ToString(addresses.front()).c_str(), reason.c_str());
        return 1;
    }
    // With port 0 the system picks the port, and only the local endpoint shows which one it was.
    const std::optional<Ipv4Endpoint> bound = socket.LocalEndpoint();

    RouterServer::Decide decide;
    // silent is tested first, so with --silent and --version together the router never answers.
    if (options->silent) {
        decide = [] { return RouterDecision{std::nullopt, "silent"}; };
    } else if (options->routerFile) {
        decide = RouterFileDecider(*options->routerFile);
    } else {
        // The answer is built once and captured by value, so every request gets the same decision.
        decide = [answer = RouterAnswer{*options->version, options->maintenance}] {
            return RouterDecision{answer, {}};
        };
    }
    // The server takes over the socket and the decider, and logs through Log.
    RouterServer server(std::move(socket), std::move(decide), Log);

    // Static storage duration keeps the flag alive for the rest of the process, whatever
    // StopOnSignals keeps of it.
    static std::atomic<bool> stop{false};
    StopOnSignals(stop);

    Log("tav-router listening on " + (bound ? ToString(*bound) : ToString(addresses.front())));
    while (!stop.load()) {
        // The 100 ms slice only bounds how long a signal that arrives between the flag check and
        // the wait can go unnoticed.
        if (!server.ServeOnce(100)) {
            // A failed wait ends the tool with exit code 1 instead of spinning on a broken socket.
            std::fprintf(stderr, "tav-router: waiting on the socket failed\n");
            return 1;
        }
    }
    Log("tav-router stopped");
    return 0;
}

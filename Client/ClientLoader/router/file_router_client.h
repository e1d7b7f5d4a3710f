// FileRouterClient: the router's answer taken from a local text file, for test set-ups without a
// reachable router. The file is read on every check, so editing it changes the next answer.
//
// Router file: lines separated by LF (one trailing CR removed), empty lines skipped, lines
// starting with "#" are comments, every other line is key=value split at the first "=", taken
// exactly (no trimming, case matters). Keys: "required" (a BuildVersion, mandatory) and
// "maintenance" ("true" or "false", optional, false when absent); a later line replaces an earlier
// one with the same key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/component_interfaces.h"
#include "router/router_answer.h"

namespace Tav::Launcher {

// The answer a router file gives, or nothing when the text breaks any rule above: a line without
// "=", an unknown key, a maintenance value other than "true"/"false", no "required" line, or a
// last "required" line that is not a version. Gives no reason; the caller words the failure.
[[nodiscard]] std::optional<RouterAnswer> ParseRouterFile(std::string_view text);

// A router file is a few lines; a longer file is not read.
inline constexpr uint64_t kMaxRouterFileSize = 65536;

// Reads and parses the file at `path`; nothing when it is not a regular file, cannot be read, is
// longer than kMaxRouterFileSize or is invalid.
[[nodiscard]] std::optional<RouterAnswer> ReadRouterFile(const std::filesystem::path& path);

// Threads: UI thread only; no worker. Check delivers its one event directly to the sink before it
// returns: RouterAnswered for a readable, valid file, RouterUnreachable for anything else.
class FileRouterClient final : public IRouterClient {
public:
    explicit FileRouterClient(std::filesystem::path path);

    void Check(uint64_t checkId, IEventSink& sink) override;

private:
    std::filesystem::path path_;
};

}  // namespace Tav::Launcher

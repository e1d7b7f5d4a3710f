#include "router/file_router_client.h"

#include <string>
#include <utility>

#include "core/regular_file.h"

namespace Tav::Launcher {

std::optional<RouterAnswer> ParseRouterFile(std::string_view text) {
    // Only the last "required" line has to be a version (a later line replaces an earlier one),
    // so its text is kept and parsed once the walk is over.
    std::optional<std::string_view> required;
    bool maintenance = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key == "required") {
            required = value;
        } else if (key == "maintenance") {
            if (value == "true") {
                maintenance = true;
            } else if (value == "false") {
                maintenance = false;
            } else {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    if (!required) {
        return std::nullopt;
    }
    const std::optional<BuildVersion> version = ParseBuildVersion(*required);
    if (!version) {
        return std::nullopt;
    }
    return RouterAnswer{*version, maintenance};
}

std::optional<RouterAnswer> ReadRouterFile(const std::filesystem::path& path) {
    // Read on the UI thread: only a regular file of a bounded size, checked on the opened file,
    // so that a pipe cannot hang the window and a device cannot fill the memory. Anything else
    // is a router that does not answer, never an exception out of Check.
    const RegularFileText file = ReadRegularFile(path, kMaxRouterFileSize);
    if (!file.text) {
        return std::nullopt;
    }
    return ParseRouterFile(*file.text);
}

FileRouterClient::FileRouterClient(std::filesystem::path path) : path_(std::move(path)) {}

void FileRouterClient::Check(uint64_t checkId, IEventSink& sink) {
    if (const std::optional<RouterAnswer> answer = ReadRouterFile(path_)) {
        sink.OnEvent(Events::RouterAnswered{answer->requiredVersion, answer->maintenance, checkId});
    } else {
        sink.OnEvent(Events::RouterUnreachable{checkId});
    }
}

}  // namespace Tav::Launcher

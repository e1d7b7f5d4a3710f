// Fuzzes the tolerant scan of "download_servers.xml", a file the launcher reads from the network.
// Every address it returns must be an http:// or https:// one, trimmed, and no longer than the
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "published/http_published_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Real lists hold a handful of servers; larger inputs only slow the search.
    if (size > 8192) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::string& server : Tav::Launcher::ParseDownloadServers(text)) {
        const bool blankEnd = !server.empty() && (server.back() == ' ' || server.back() == '\n' ||
                                                  server.back() == '\t' || server.back() == '\r');
        if (!Tav::Launcher::IsHttpLocation(server) || server.size() > size || blankEnd) {
            std::abort();
        }
    }
    return 0;
}

// Fuzzes ParseRouterFile with arbitrary text. Beyond not crashing: an accepted file written back
// in its plain form must give the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "router/file_router_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Router files are a few lines; longer inputs only repeat what shorter ones reach.
    if (size > 4096) {
        return 0;
    }
    using namespace Tav::Launcher;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<RouterAnswer> answer = ParseRouterFile(text);
    if (answer) {
        const std::string plain = "required=" + ToString(answer->requiredVersion) +
                                  "\nmaintenance=" + (answer->maintenance ? "true" : "false") +
                                  "\n";
        if (ParseRouterFile(plain) != answer) {
            std::abort();
        }
    }
    return 0;
}

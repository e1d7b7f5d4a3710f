// Fuzzes the manifest reader, which takes text from download servers and from the installed
// build record. Whatever it accepts must satisfy the list's invariants and survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A few dozen lines reach every rule; larger inputs only slow the search.
    if (size > 65536) {
        return 0;
    }
    using namespace Tav::Launcher;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = ParseManifest(text);
    if (!entries) {
        return 0;
    }
    for (size_t i = 0; i < entries->size(); ++i) {
        const ManifestEntry& entry = (*entries)[i];
        if (!IsSafeRelativePath(entry.path) || entry.sha256.size() != 64 ||
            (i > 0 && !((*entries)[i - 1].path < entry.path)) || FindEntry(*entries, entry.path) != &entry) {
            std::abort();
        }
    }
    if (ParseManifest(WriteManifest(*entries)) != entries) {
        std::abort();
    }
    return 0;
}

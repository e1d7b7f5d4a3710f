// Fuzzes the readers of the copy indexes ("zipped.txt", "packed.txt") that builds publish. An
// accepted index must come back unchanged through the writer, and never under the other header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/packed_copies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    using namespace Tav::Launcher;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (CopyKind kind : {CopyKind::zipped, CopyKind::packed}) {
        const auto entries = ParseCopyIndex(kind, text);
        if (!entries) {
            continue;
        }
        const CopyKind other = kind == CopyKind::zipped ? CopyKind::packed : CopyKind::zipped;
        if (ParseCopyIndex(kind, WriteCopyIndex(kind, *entries)) != entries || ParseCopyIndex(other, text)) {
            std::abort();
        }
    }
    return 0;
}

// Fuzzes the reader of ".ranges" records, which the launcher reads back after a crash or from a
// damaged disk. The record is for a 1000-byte file in 100-byte ranges (10 ranges); seeds start
// with that first line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/ranged_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Records are a few lines; larger inputs only slow the search.
    if (size > 4096) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto done = Tav::Launcher::ParseRangeRecord(text, 1000, 100, 10);
    if (done && done->size() != 10) {
        std::abort();
    }
    return 0;
}

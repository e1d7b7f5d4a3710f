// Fuzzes the readers of the block indexes ("blocks/....blocks") and of their list ("blocks.txt")
// that builds publish. The index format has one spelling for each index, so an accepted one must
// come back byte for byte through the writer; an accepted list must come back unchanged too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "patching/block_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    using namespace Tav::Launcher;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto index = ParseBlockIndex(bytes)) {
        if (WriteBlockIndex(*index) != bytes || index->weak.size() * index->strong_size != index->strong.size()) {
            std::abort();
        }
        for (size_t block = 0; block < index->BlockCount(); ++block) {
            const uint64_t length = index->BlockLength(block);
            if (length == 0 || length > index->block_size) {
                std::abort();
            }
        }
    }
    if (const auto entries = ParseBlockList(bytes)) {
        if (ParseBlockList(WriteBlockList(*entries)) != entries) {
            std::abort();
        }
    }
    return 0;
}

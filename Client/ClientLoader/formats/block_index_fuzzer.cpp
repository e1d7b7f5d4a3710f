// Fuzzes the readers of the block indexes ("blocks/....blocks", "coarse-blocks/....blocks") and of
// their lists ("blocks.txt", "coarse-blocks.txt") that builds publish. The index format has one
// spelling for each index, so an accepted one must come back byte for byte through the writer; an
// accepted list must come back unchanged too. The header alone (what a launcher reads of a fine
// index it fetches in ranges) must agree with the whole index and fit in the bytes fetched for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/block_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    using namespace Tav::Launcher;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto header = ParseBlockIndexHeader(bytes);
    if (header && (header->size > kMaxBlockIndexHeader || header->size > bytes.size() ||
                   !ParseBlockIndexHeader(bytes.substr(0, header->size)))) {
        std::abort();
    }
    if (const auto index = ParseBlockIndex(bytes)) {
        if (!header || header->index.sha256 != index->sha256 || header->index.file_size != index->file_size ||
            header->index.block_size != index->block_size || header->index.strong_size != index->strong_size) {
            std::abort();
        }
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
    if (const auto entries = ParseBlockList(bytes, kCoarseListHeader)) {
        if (ParseBlockList(WriteBlockList(*entries, kCoarseListHeader), kCoarseListHeader) != entries) {
            std::abort();
        }
    }
    return 0;
}

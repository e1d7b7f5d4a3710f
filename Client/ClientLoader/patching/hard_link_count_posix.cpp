/*
 * Uses the standard count as is; on failure it returns 0, not the standard's -1, with error set.
 */
#include "patching/hard_link_count.h"

namespace Tav::Launcher {

uintmax_t HardLinkCount(const std::filesystem::path& path, std::error_code& error) {
    const uintmax_t count = std::filesystem::hard_link_count(path, error);
    return error ? 0 : count;
}

}  // namespace Tav::Launcher

#include "core/regular_file.h"

#include <algorithm>
#include <array>
#include <utility>

namespace Tav::Launcher {

RegularFileText ReadRegularFile(const std::filesystem::path& path, uint64_t maxSize) {
    using Error = RegularFileText::Error;
    RegularFile file(path);
    switch (file.status()) {
        case RegularFileStatus::Open:
            break;
        case RegularFileStatus::Missing:
            return {std::nullopt, Error::Missing};
        case RegularFileStatus::NotRegular:
            return {std::nullopt, Error::NotRegular};
        case RegularFileStatus::Unreadable:
            return {std::nullopt, Error::Unreadable};
    }
    if (file.size() > maxSize) {
        return {std::nullopt, Error::TooLarge};
    }

    // 1. The size the file had at the open, in one read.
    std::string text(static_cast<std::size_t>(file.size()), '\0');
    const std::optional<std::size_t> read = file.ReadAt(0, text.data(), text.size());
    if (!read || *read != text.size()) {
        return {std::nullopt, Error::ReadFailed};
    }

    // 2. Up to the end. Usually nothing is left; but files of the kernel's own file systems
    //    report a size of 0 and hold text all the same (or fail their first read), and the bound
    //    must hold for a file that grows meanwhile.
    std::array<char, 4096> more{};
    for (;;) {
        const std::optional<std::size_t> extra = file.ReadAt(text.size(), more.data(), more.size());
        if (!extra) {
            return {std::nullopt, Error::ReadFailed};
        }
        if (*extra == 0) {
            break;
        }
        if (*extra > maxSize - text.size()) {
            return {std::nullopt, Error::TooLarge};
        }
        text.append(more.data(), *extra);
    }
    return {std::move(text), Error::None};
}

}  // namespace Tav::Launcher

/*
 * Implements InputFile: the constructor throws when RegularFile did not open, and Read reads at a
 * tracked offset through ReadAt, advancing it by the bytes returned.
 */
#include "formats/input_file.h"

#include <stdexcept>

#include "core/text.h"

namespace Tav::Launcher {

InputFile::InputFile(const std::filesystem::path& path) : path_(path), file_(path) {
    if (!file_.is_open()) {
        throw std::runtime_error("cannot open " + PathForMessage(path));
    }
}

std::size_t InputFile::Read(std::span<uint8_t> buffer) {
    const std::optional<std::size_t> got = file_.ReadAt(position_, buffer.data(), buffer.size());
    if (!got) {
        throw std::runtime_error("cannot read " + PathForMessage(path_));
    }
    position_ += *got;
    return *got;
}

}  // namespace Tav::Launcher

/*
 * Reads a held file through the platform's positional ReadAt, either whole into a string within a
 * size limit or in 1 MiB pieces fed to a SHA-256 digest that a stop token can cut short.
 */
#include "selfupdate/held_file.h"

#include <stdexcept>
#include <vector>

#include "core/text.h"
#include "formats/sha256.h"

namespace Tav::Launcher {

std::string HeldFile::ReadAll(uint64_t maxSize) const {
    const uint64_t size = Size();
    if (size > maxSize) {
        throw std::runtime_error(PathForMessage(path_) + " is larger than " + std::to_string(maxSize) + " bytes");
    }
    std::string content(static_cast<size_t>(size), '\0');
    size_t done = 0;
    while (done < content.size()) {
        const size_t got = ReadAt(done, content.data() + done, content.size() - done);
        if (got == 0) break;  // shorter than it was a moment ago
        done += got;
    }
    // The size is taken once: a file that shrank meanwhile gives only the bytes read, and one that
    // grew is read only up to its first size.
    content.resize(done);
    return content;
}

std::optional<std::string> HeldFile::Sha256(std::stop_token stop) const {
    constexpr size_t kBuffer = size_t{1} << 20;
    std::vector<char> buffer(kBuffer);
    Launcher::Sha256 digest;
    uint64_t offset = 0;
    for (;;) {
        if (stop.stop_requested()) return std::nullopt;
        const size_t got = ReadAt(offset, buffer.data(), buffer.size());
        if (got == 0) return digest.Finish();
        digest.Update(std::string_view(buffer.data(), got));
        offset += got;
    }
}

}  // namespace Tav::Launcher

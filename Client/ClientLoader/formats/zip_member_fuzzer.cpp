// Fuzzes the zip reader of zipped copies. The first three bytes give the expected size, so that
// members declared above, at and below it are all reached; the rest is the archive. A member
// that reads must read only at its own size.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/zip_member.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMaxInput = 1 << 20;
    if (size < 3 || size > kMaxInput) {
        return 0;
    }
    // Up to 4 MiB of member: enough for long deflate streams, small enough to stay fast.
    const uint64_t expected = (data[0] | (data[1] << 8) | (data[2] << 16)) & 0x3FFFFF;
    const std::span<const uint8_t> archive(data + 3, size - 3);
    const auto member = Tav::Launcher::ReadZipMember(archive, expected);
    if (member && (member->size() != expected || Tav::Launcher::ReadZipMember(archive, expected + 1))) {
        __builtin_trap();
    }
    return 0;
}

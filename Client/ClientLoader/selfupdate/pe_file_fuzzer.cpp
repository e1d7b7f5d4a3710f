// Fuzzes the readers of a Windows executable's headers, version resource and Authenticode
// signature, which the Linux tav-publish applies to a file it is given. Whatever the bytes, they
// must end in an answer: a version only from a well-formed image, and mapped bytes only from
// inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selfupdate/authenticode.h"
#include "selfupdate/pe_image.h"
#include "selfupdate/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    using namespace Tav::Launcher;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto image = ParsePeImage(bytes);
    if (image && !IsPeFile(bytes)) {
        std::abort();
    }
    if (ReadPeVersion(bytes) && !image) {
        std::abort();
    }
    if (image && image->resourceAddress != 0) {
        if (const auto rest = PeBytesFrom(*image, bytes, image->resourceAddress)) {
            if (rest->data() < bytes.data() || rest->data() + rest->size() > bytes.data() + bytes.size()) {
                std::abort();
            }
        }
    }
    const AuthenticodeCheck signature = CheckAuthenticode(bytes);
    if ((signature.status == AuthenticodeStatus::notPe) != !image) {
        std::abort();
    }
    return 0;
}

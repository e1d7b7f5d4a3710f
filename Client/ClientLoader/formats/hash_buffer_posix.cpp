#include <memory>
#include <new>

#include "formats/hash_buffer.h"

namespace Tav::Launcher {
namespace {

// Aligned new rather than aligned_alloc, which the Windows C runtime does not have.
struct AlignedDeleter {
    void operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t{kHashBufferAlignment}); }
};

}  // namespace

uint8_t* ThreadHashBuffer() {
    thread_local std::unique_ptr<uint8_t, AlignedDeleter> buffer;
    if (!buffer) {
        buffer.reset(static_cast<uint8_t*>(::operator new(kHashBufferSize, std::align_val_t{kHashBufferAlignment})));
    }
    return buffer.get();
}

}  // namespace Tav::Launcher

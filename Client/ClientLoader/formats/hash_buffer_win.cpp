// Windows: the buffer hangs on a fiber-local slot whose callback frees it when the thread ends.
// A thread_local with a destructor cannot be used here: with MinGW's emulated thread-local
// storage the object's memory is released before its destructor runs at the end of a thread, so
// the destructor frees a garbage pointer.
#include <windows.h>

#include <new>

#include "formats/hash_buffer.h"

namespace Tav::Launcher {
namespace {

void WINAPI FreeBuffer(void* buffer) {
    ::operator delete(buffer, std::align_val_t{kHashBufferAlignment});
}

DWORD BufferSlot() {
    static const DWORD slot = ::FlsAlloc(FreeBuffer);
    return slot;
}

}  // namespace

uint8_t* ThreadHashBuffer() {
    const DWORD slot = BufferSlot();
    if (slot == FLS_OUT_OF_INDEXES) throw std::bad_alloc();
    if (void* buffer = ::FlsGetValue(slot)) return static_cast<uint8_t*>(buffer);
    void* buffer = ::operator new(kHashBufferSize, std::align_val_t{kHashBufferAlignment});
    if (!::FlsSetValue(slot, buffer)) {
        FreeBuffer(buffer);
        throw std::bad_alloc();
    }
    return static_cast<uint8_t*>(buffer);
}

}  // namespace Tav::Launcher

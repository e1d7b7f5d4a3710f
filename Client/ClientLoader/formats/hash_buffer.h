// The buffer that file hashing reads into: one per thread, whatever the file's size, so that
// large files are hashed as a stream and a verification of thousands of small files does not pay
// for a fresh 1 MiB buffer (and its page faults) per file. It is freed when its thread ends.
//
// Threads: each thread gets its own buffer; it lives until that thread ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tav::Launcher {

inline constexpr size_t kHashBufferSize = 1048576;
inline constexpr size_t kHashBufferAlignment = 32;

// This thread's buffer of kHashBufferSize bytes; throws std::bad_alloc when there is no memory.
[[nodiscard]] uint8_t* ThreadHashBuffer();

}  // namespace Tav::Launcher

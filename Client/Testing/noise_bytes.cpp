/*
 * Fills `size` bytes with the low byte of each successive 32-bit xorshift state, starting from a
 * fixed constant XORed with the seed.
 */
#include "Testing/noise_bytes.h"

namespace Tav::Testing {

std::string NoiseBytes(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

}  // namespace Tav::Testing

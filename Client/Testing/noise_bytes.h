// Deterministic incompressible test content: the same size and seed give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tav::Testing {

// `size` bytes from a xorshift generator seeded with `seed`; different seeds differ.
[[nodiscard]] std::string NoiseBytes(std::size_t size, uint32_t seed);

}  // namespace Tav::Testing

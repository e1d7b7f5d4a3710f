// A fuzz target that accepts everything, so that the replay driver's own verdicts can be tested.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }

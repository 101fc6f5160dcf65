// Test data: the bytes std::mt19937 seeded with `seed` gives, the low byte of
// each draw, as the tests draw them by hand.  Megabytes of them fill the
// road tests' drives and writes; made here, in a library built optimised,
// they cost a fraction of what the same loop costs in a test's own code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace harness {

void FillRandom(uint32_t seed, uint8_t* bytes, size_t count);

}  // namespace harness

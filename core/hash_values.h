// hashValues: a 32-bit hash of a byte buffer, the seed of the modules' reproducible random
// streams (the volume shader's sampling, the scanned material's lookups and tile shuffles).
#pragma once

#include <cstddef>
#include <cstdint>

namespace KUtils {

// A 32-bit hash of n bytes, taken as little-endian 32-bit words and then the last one to three
// bytes. With fixed the start value is a constant and *state is not read; without it two steps
// of the generator s * 1103515245 + 12345 advance *state first. *state ends as the result,
// which is also answered. The same bytes always give the same result on every machine.
uint32_t hashValues(uint32_t* state, const void* data, size_t n, bool fixed);

} // namespace KUtils

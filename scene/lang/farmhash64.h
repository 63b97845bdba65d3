#pragma once

#include <cstdint>

namespace KUtils {

// FarmHash's 64-bit hash of a byte string, in the form FarmHash picks on x86-64 with SSE4.1
// and SSE4.2 (below 512 bytes its "xo" hash, from 512 bytes on the vectorised long-string
// loop). The vector steps are computed lane by lane in plain integers, so every processor
// gives the same value. The values only choose hash-table buckets: they are never stored.
uint64_t hashString64(const void* data, uint64_t length);

} // namespace KUtils

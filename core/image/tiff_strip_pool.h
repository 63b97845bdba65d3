// The TIFF loader's parallel strip decoding, for callers that measure or bound it.
#pragma once

#include <cstdint>

namespace KUtils {

// Compressed strips are decoded on a pool for images of at least minBytes of decoded strips
// (4 MiB by default), on `threads` threads (0: the core's thread count; 1: on the caller).
void setTIFFStripPool(uint64_t minBytes, int threads);

} // namespace KUtils

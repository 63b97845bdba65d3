// Memory for texture tiles, supplied by whoever creates file-backed texture buffers; without
// one, tiles take their memory from the renderer core's allocator. Header only.
#pragma once

#include <cstddef>

namespace KUtils {

class TileAllocator {
public:
    virtual ~TileAllocator() = default;
    // bytes of tile memory, or null when none can be had.
    virtual void* allocate(size_t bytes) = 0;
    // Returns a block from allocate with its size.
    virtual void free(void* block, size_t bytes) = 0;
};

} // namespace KUtils

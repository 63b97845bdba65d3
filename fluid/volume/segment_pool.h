// Block allocators of one segment-shading call: march records (SegmentPool) and record pointers
// (SegmentPtrPool). The first 16 come from inside the pool; then chunks of 16 from the
// renderer's vmalloc; a request for more than 16 at once gets a block of its own hung on a
// chunk. A reset frees every chunk, newest first. Not shared between threads.
#pragma once

#include "fluid/volume/march_types.h"

#include <cstdint>

namespace TrnVolume {

template <class T>
class BlockPool {
public:
    static constexpr int kInline = 16;
    static constexpr int kPerChunk = 16;

    struct Chunk {
        Chunk* previous;
        T* oversized;
        int32_t oversizedCount;
        T records[kPerChunk];
    };

    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool() { reset(); }

    // n fresh records (value-initialised), contiguous; null when memory cannot be had.
    T* take(int n);
    // Frees every chunk and its oversized block, newest first; the inline records are free again.
    void reset();

    int32_t inlineUsed = 0;
    int32_t chunkUsed = 0;
    Chunk* current = nullptr;
    T inlineRecords[kInline];

private:
    Chunk* newChunk();
};

using SegmentPool = BlockPool<MarchState>;
using SegmentPtrPool = BlockPool<MarchState*>;

extern template class BlockPool<MarchState>;
extern template class BlockPool<MarchState*>;

} // namespace TrnVolume

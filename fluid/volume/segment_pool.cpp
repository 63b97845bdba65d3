/*
 * Hands out contiguous runs of records from the pool's inline array, from chunks linked newest to
 * oldest, or from a separate block for a run longer than a chunk. Callers free nothing: a run
 * stays valid until reset walks the chunk list, which runs no destructors on the records.
 */
#include "fluid/volume/segment_pool.h"

#include "platform/kova/valloc.h"

#include <new>

namespace TrnVolume {

namespace {

// vmalloc blocks are 16-byte aligned; anything else is refused, as the records need it.
void* aligned16(size_t bytes) {
    void* p = KUtils::vmalloc(bytes);
    if (p && (reinterpret_cast<uintptr_t>(p) & 15u) != 0) {
        KUtils::vfree(p);
        return nullptr;
    }
    return p;
}

} // namespace

template <class T>
typename BlockPool<T>::Chunk* BlockPool<T>::newChunk() {
    void* block = aligned16(sizeof(Chunk));
    if (!block) {
        return nullptr;
    }
    Chunk* c = static_cast<Chunk*>(block);
    c->previous = current;
    c->oversized = nullptr;
    c->oversizedCount = 0;
    current = c;
    chunkUsed = 0;
    return c;
}

template <class T>
T* BlockPool<T>::take(int n) {
    if (n <= 0) {
        return nullptr;
    }
    T* at = nullptr;
    // A run that does not fit leaves the inline rest usable: with 14 used, take(4) goes to a chunk
    // and a later take(2) still fits here.
    if (n <= kInline - inlineUsed) {
        at = inlineRecords + inlineUsed;
        inlineUsed += n;
    } else if (n > kPerChunk) {
        if (size_t(n) > SIZE_MAX / sizeof(T)) {
            return nullptr;
        }
        void* block = aligned16(size_t(n) * sizeof(T));
        if (!block) {
            return nullptr;
        }
        // Hung on a fresh chunk so the reset finds it; the chunk's own records stay usable.
        const int32_t used = chunkUsed;
        Chunk* old = current;
        Chunk* c = (current && !current->oversized) ? current : newChunk();
        if (!c) {
            KUtils::vfree(block);
            return nullptr;
        }
        if (c == old) {
            chunkUsed = used;
        }
        c->oversized = static_cast<T*>(block);
        c->oversizedCount = n;
        at = c->oversized;
    } else {
        // A run may not straddle chunks: with 14 used, 4 more start a new chunk and the last 2
        // records stay unused.
        if (!current || chunkUsed + n > kPerChunk) {
            if (!newChunk()) {
                return nullptr;
            }
        }
        at = current->records + chunkUsed;
        chunkUsed += n;
    }
    // Chunk memory is raw and inline records may hold values from before a reset, so each record
    // is built anew.
    for (int i = 0; i < n; ++i) {
        ::new (static_cast<void*>(at + i)) T{};
    }
    return at;
}

template <class T>
void BlockPool<T>::reset() {
    inlineUsed = 0;
    while (current) {
        // The link lives inside the chunk, so it is read before the chunk is freed.
        Chunk* previous = current->previous;
        KUtils::vfree(current->oversized);
        KUtils::vfree(current);
        current = previous;
    }
    chunkUsed = 0;
}

template class BlockPool<MarchState>;
template class BlockPool<MarchState*>;

} // namespace TrnVolume

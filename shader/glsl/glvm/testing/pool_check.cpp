/*
 * Checks the structure of a slot pool and keeps the first fault found as text. It first steps
 * through the blocks of each chunk, collecting the free ones in a set, then follows the ring of
 * free blocks from the rover and compares it with that set. Faults that make further stepping
 * impossible end the walk; after the others it goes on.
 */
#include "shader/glsl/glvm/testing/pool_check.h"

#include <unordered_set>

namespace glvm_detail::testing {

PoolWalk walkPool(const SlotPool* pool, bool keepBlocks) {
    PoolWalk w;
    auto fail = [&](const std::string& what) {
        if (w.error.empty()) {
            w.error = what;
        }
    };
    std::unordered_set<const unsigned char*> freeSet;
    size_t chunkIndex = 0;
    for (const unsigned char* c = pool->chunks; c; c = chunkNext(c), ++chunkIndex) {
        // A damaged list may loop back on itself, so the walk is capped.
        if (chunkIndex > 100000) {
            fail("the chunk list does not end");
            break;
        }
        auto where = [&] { return "chunk " + std::to_string(chunkIndex); };
        const uint32_t size = chunkSize(c);
        // The last 4 bytes of a chunk hold the end marker, not a block.
        const unsigned char* end = c + size - 4;
        const unsigned char* b = c + kChunkHeaderSize;
        bool previousFree = false;
        if (keepBlocks) {
            w.chunks.emplace_back();
        }
        while (b < end) {
            const uint32_t h = blockHeader(b);
            const uint32_t s = blockSize(h);
            const bool isFree = h & kBlockFree;
            // The next block is found by adding this size, so a size of 0 would keep the loop in
            // place for ever.
            if (s < kMinBlockSize || s % 4) {
                fail(where() + ": a block of size " + std::to_string(s));
                return w;
            }
            if (bool(h & kBlockPrevFree) != previousFree) {
                fail(where() + ": a previous-free bit does not match the block before");
            }
            if (isFree && previousFree) {
                fail(where() + ": two free blocks are neighbours");
            }
            if (keepBlocks) {
                w.chunks.back().push_back({b, s, isFree});
            }
            if (isFree) {
                freeSet.insert(b);
                ++w.freeBlocks;
            } else {
                ++w.usedBlocks;
            }
            previousFree = isFree;
            b += s;
        }
        if (b != end) {
            fail(where() + ": the blocks overrun the end marker");
            return w;
        }
        const uint32_t marker = blockHeader(end);
        // The marker carries no size. Its only permitted bit tells whether the last block is free.
        if ((marker & ~kBlockPrevFree) != 0 || bool(marker & kBlockPrevFree) != previousFree) {
            fail(where() + ": a wrong end marker");
        }
    }
    if (!pool->rover) {
        if (!freeSet.empty()) {
            fail("free blocks but no rover");
        }
        return w;
    }
    size_t ringSize = 0;
    const unsigned char* r = pool->rover;
    do {
        // Comes before the links are read, as only free blocks hold them.
        if (!freeSet.count(r)) {
            fail("the ring holds a block that is not free");
            return w;
        }
        if (ringPrev(ringNext(r)) != r) {
            fail("a ring predecessor does not match");
        }
        r = ringNext(r);
        // Catches a ring that circles without returning to the rover.
        if (++ringSize > freeSet.size()) {
            fail("the ring does not close over the free blocks");
            return w;
        }
    } while (r != pool->rover);
    // With 5 free blocks and a ring of 3, it reports 2 missing.
    if (ringSize != freeSet.size()) {
        fail("the ring misses " + std::to_string(freeSet.size() - ringSize) + " free blocks");
    }
    return w;
}

} // namespace glvm_detail::testing

/*
 * Hands out blocks by walking the ring of free blocks from the rover, splitting what it finds or
 * adding a chunk when nothing fits. Freeing merges a block with free neighbours on both sides and
 * puts the result back in the ring, so two free blocks are never adjacent. Three records must
 * agree after each operation: the block's own free bit, the previous-free bit in the header that
 * follows it, and the ring links. Nothing here locks, so calls on one pool must not overlap.
 */
#include "shader/glsl/glvm/pool.h"

#include "shader/glsl/glvm/heap.h"

#include <algorithm>
#include <cstring>

namespace glvm_detail {

namespace {

uint32_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store32(unsigned char* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
unsigned char* loadPtr(const unsigned char* p) {
    unsigned char* v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void storePtr(unsigned char* p, unsigned char* v) {
    std::memcpy(p, &v, sizeof v);
}

uint32_t sizeOf(const unsigned char* b) {
    return load32(b) & kBlockSizeMask;
}
void setNext(unsigned char* b, unsigned char* n) {
    storePtr(b + 4, n);
}
// The predecessor lives in the block's last 8 bytes, so the block's size must be set first.
void setPrev(unsigned char* b, unsigned char* p) {
    storePtr(b + sizeOf(b) - 8, p);
}

// A block alone in the ring points to itself both ways, which is how unlink recognises the last
// one.
void linkAlone(unsigned char* b) {
    setNext(b, b);
    setPrev(b, b);
}

// Also works on a ring of one, where the predecessor read first is the successor itself. The size
// of b must already be in its header.
void linkBefore(unsigned char* b, unsigned char* successor) {
    unsigned char* p = ringPrev(successor);
    setNext(p, b);
    setPrev(b, p);
    setNext(b, successor);
    setPrev(successor, b);
}

// Takes b out of its ring; answers its successor, or null when the ring is now empty. The
// rover never stays on a block out of the ring.
unsigned char* unlink(SlotPool* pool, unsigned char* b) {
    unsigned char* n = ringNext(b);
    if (n == b) {
        if (pool->rover == b) {
            pool->rover = nullptr;
        }
        // Null tells poolFree that there is no ring left to insert into.
        return nullptr;
    }
    unsigned char* p = ringPrev(b);
    setNext(p, n);
    setPrev(n, p);
    if (pool->rover == b) {
        pool->rover = n;
    }
    return n;
}

// Size and flags share one word, so the other bits are kept. It is applied to end markers as well
// as to block headers.
void setFlag(unsigned char* b, uint32_t flag, bool on) {
    const uint32_t h = load32(b);
    store32(b, on ? (h | flag) : (h & ~flag));
}

// Lays out a chunk of blockBytes + 20 bytes holding one free block.
unsigned char* initChunk(unsigned char* chunk, uint32_t blockBytes, unsigned char* next) {
    store32(chunk, blockBytes + kChunkOverhead);
    store32(chunk + 4, 0);
    storePtr(chunk + 8, next);
    unsigned char* block = chunk + kChunkHeaderSize;
    // The previous-free bit stays clear on a chunk's first block, so a backward merge cannot run
    // into the chunk header.
    store32(block, blockBytes | kBlockFree);
    // The marker sits in the chunk's last 4 bytes. It never carries the free bit, so a forward
    // merge stops there.
    store32(block + blockBytes, kEndMarker); // the block before it is free
    return block;
}

unsigned char* firstChunk(SlotPool* pool) {
    return reinterpret_cast<unsigned char*>(pool + 1);
}

} // namespace

uint32_t blockHeader(const unsigned char* block) {
    return load32(block);
}
unsigned char* ringNext(const unsigned char* block) {
    return loadPtr(block + 4);
}
unsigned char* ringPrev(const unsigned char* block) {
    return loadPtr(block + sizeOf(block) - 8);
}
uint32_t chunkSize(const unsigned char* chunk) {
    return load32(chunk);
}
unsigned char* chunkNext(const unsigned char* chunk) {
    return loadPtr(chunk + 8);
}

SlotPool* poolCreate(uint32_t flags, uint32_t minChunkSize) {
    // Tested before rounding, so adding 3 cannot wrap. The upper limit is itself a multiple of 4,
    // so rounding cannot pass it either.
    if (minChunkSize == 0 || minChunkSize > kMaxBlockSize) {
        return nullptr;
    }
    // A free block needs 20 bytes for its header and ring pointers.
    const uint32_t blockBytes = std::max((minChunkSize + 3u) & ~3u, kMinBlockSize);
    // Pool header and first chunk share one allocation, which is why poolDestroy must not free
    // that chunk separately.
    void* memory = heapAlloc(sizeof(SlotPool) + blockBytes + kChunkOverhead);
    if (!memory) {
        return nullptr;
    }
    auto* pool = static_cast<SlotPool*>(memory);
    pool->flags = flags;
    pool->minChunkSize = blockBytes;
    pool->chunks = firstChunk(pool);
    pool->rover = initChunk(pool->chunks, blockBytes, nullptr);
    linkAlone(pool->rover);
    return pool;
}

void poolDestroy(SlotPool* pool) {
    if (!pool) {
        return;
    }
    unsigned char* embedded = firstChunk(pool);
    for (unsigned char* c = pool->chunks; c;) {
        // Read before the chunk is freed, since the link is stored inside it.
        unsigned char* next = chunkNext(c);
        if (c != embedded) {
            heapFree(c);
        }
        c = next;
    }
    heapFree(pool);
}

void* poolAlloc(SlotPool* pool, size_t size) {
    if (!pool || size == 0 || size > kMaxPoolRequest) {
        return nullptr;
    }
    // Adds the 4-byte header and rounds up to a multiple of 4: a request of 17 needs 24 bytes,
    // while 1 and 16 both need the minimum of 20.
    const uint32_t needed = std::max(uint32_t((size + 7) & ~size_t(3)), kMinBlockSize);

    unsigned char* found = nullptr;
    // A null rover means that no block is free, so the search is skipped. Otherwise it goes round
    // the ring once and ends back at the start.
    if (unsigned char* start = pool->rover) {
        unsigned char* b = start;
        do {
            if (sizeOf(b) >= needed) {
                found = b;
                break;
            }
            b = ringNext(b);
        } while (b != start);
    }
    if (!found) {
        if (pool->flags & kPoolFixed) {
            return nullptr;
        }
        // Room for about five such blocks, but no less than the pool's minimum: with a minimum of
        // 4096, a need of 1000 gives 5000 and a need of 20 gives 4096. The product can exceed 32
        // bits, hence the wider type.
        const uint64_t wanted = std::max<uint64_t>(uint64_t(needed) * 5, pool->minChunkSize);
        const uint32_t blockBytes = uint32_t(std::min<uint64_t>(wanted, kMaxBlockSize));
        auto* chunk = static_cast<unsigned char*>(heapAlloc(size_t(blockBytes) + kChunkOverhead));
        if (!chunk) {
            return nullptr;
        }
        unsigned char* block = initChunk(chunk, blockBytes, pool->chunks);
        pool->chunks = chunk;
        // Into the one ring, so free blocks of older chunks stay reachable by the search.
        if (pool->rover) {
            linkBefore(block, pool->rover);
        } else {
            linkAlone(block);
        }
        pool->rover = block;
        found = block;
    }

    const uint32_t s = sizeOf(found);
    const uint32_t remainder = s - needed;
    // A tail of 20 bytes or less is not split off: taking 40 from a block of 60 hands out all 60.
    if (remainder <= kMinBlockSize) {
        pool->rover = unlink(pool, found);
        // Clears both flags. The block before cannot be free, because poolFree would have merged
        // the two.
        store32(found, s);
        // Without this, freeing the next block would merge it backwards into memory that is in
        // use.
        setFlag(found + s, kBlockPrevFree, false);
    } else {
        // The tail takes the block's place in the ring; the block's predecessor pointer sits
        // in the tail's last 8 bytes already.
        unsigned char* n = ringNext(found);
        unsigned char* p = ringPrev(found);
        unsigned char* tail = found + needed;
        // The header after the tail already says that the block before it is free, which remains
        // true.
        store32(tail, remainder | kBlockFree);
        if (n == found) {
            linkAlone(tail);
        } else {
            setNext(p, tail);
            setPrev(tail, p);
            setNext(tail, n);
            setPrev(n, tail);
        }
        pool->rover = tail;
        // Comes last because ringPrev finds the predecessor through the block's old size.
        store32(found, needed);
    }
    return found + 4;
}

void* poolAllocZeroed(SlotPool* pool, size_t count, size_t elementSize) {
    size_t total;
    // A zero count or element size gives a total of 0, which poolAlloc answers with null.
    if (__builtin_mul_overflow(count, elementSize, &total)) {
        return nullptr;
    }
    void* p = poolAlloc(pool, total);
    if (p) {
        // Needed because reused blocks still hold old contents and ring pointers.
        std::memset(p, 0, total);
    }
    return p;
}

void poolFree(SlotPool* pool, void* p) {
    if (!pool || !p) {
        return;
    }
    unsigned char* block = blockOf(p);
    const uint32_t header = load32(block);
    if (header & kBlockFree) {
        return;
    }
    unsigned char* start = block;
    uint32_t size = header & kBlockSizeMask;
    bool merged = false;
    unsigned char* successor = nullptr;

    unsigned char* after = block + size;
    // There is a header to read even after the last block: the end marker.
    if (load32(after) & kBlockFree) {
        size += sizeOf(after);
        successor = unlink(pool, after);
        merged = true;
    }
    if (header & kBlockPrevFree) {
        // The previous block's last 8 bytes lead to its ring predecessor, whose successor it is.
        unsigned char* before = ringNext(loadPtr(block - 8));
        size += sizeOf(before);
        // When both neighbours merge, this replaces the successor found above. The block after has
        // already left the ring, so it cannot be returned here.
        successor = unlink(pool, before);
        start = before;
        merged = true;
    }
    // One header now covers the merged run: 24 bytes between free blocks of 20 and 40 become 84.
    // The size must be stored before linking, as setPrev depends on it.
    store32(start, (load32(start) & kBlockPrevFree) | kBlockFree | size);
    setFlag(start + size, kBlockPrevFree, true);

    // A merged block takes over its neighbour's place in the ring. An unmerged one goes just
    // before the rover, where the next search reaches it last.
    unsigned char* at = merged ? successor : pool->rover;
    if (at) {
        linkBefore(start, at);
    } else {
        // The ring was empty, so the rover was null and has to be set for the next search to find
        // this block.
        linkAlone(start);
        pool->rover = start;
    }
}

} // namespace glvm_detail

// The machine's slot pool: a first-fit allocator with boundary tags, carving blocks out of
// chunks it takes from the C heap and never returns before it is destroyed.
//
// Chunk: size (u32), next chunk (pointer at byte 8), blocks from byte 16, an end marker (u32
// 0x80000000, a block of size 0) in its last 4 bytes. Block header (u32): size in bits 0-29
// (header included, a multiple of 4, at least 20), bit 30 free, bit 31 "the block before is
// free". A free block keeps its ring successor right after the header and its ring predecessor
// in its last 8 bytes; every free block of the pool is in one circular ring. Blocks are aligned
// to 4 only, so the ring pointers are read and written with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace glvm_detail {

struct SlotPool {
    uint32_t flags;        // bit 0: fixed, never grows
    uint32_t minChunkSize; // bytes of a new chunk's block, at least
    unsigned char* chunks; // the newest chunk first; the embedded first chunk is the last
    unsigned char* rover;  // header of the free block the next search starts at, or null
    // The first chunk follows in the same allocation.
};

constexpr uint32_t kPoolFixed = 1u;
constexpr uint32_t kBlockSizeMask = 0x3fffffffu;
constexpr uint32_t kBlockFree = 0x40000000u;
constexpr uint32_t kBlockPrevFree = 0x80000000u;
constexpr uint32_t kEndMarker = 0x80000000u;
constexpr uint32_t kChunkHeaderSize = 16; // size, 4 bytes unused, next chunk
constexpr uint32_t kChunkOverhead = 20;   // the header and the end marker
constexpr uint32_t kMinBlockSize = 20;    // header, two ring pointers, 4 bytes
// The largest block: a chunk of it and its 20 bytes still fit in the 30-bit size field.
constexpr uint32_t kMaxBlockSize = 0x3fffffe8u;
// The largest request poolAlloc serves: 2^30 - 28 bytes, whose block is kMaxBlockSize.
constexpr size_t kMaxPoolRequest = (size_t(1) << 30) - 28;

// A pool whose first chunk holds one free block of minChunkSize bytes raised to a multiple of
// 4 (and to at least 20); null for size 0, a size past kMaxBlockSize, or a failed allocation.
SlotPool* poolCreate(uint32_t flags, uint32_t minChunkSize);
void poolDestroy(SlotPool* pool);
// size usable bytes, or null: null pool, size 0 or past kMaxPoolRequest, a fixed pool without
// a fitting block, or a failed allocation of a new chunk.
void* poolAlloc(SlotPool* pool, size_t size);
// poolAlloc of count x elementSize, zero-filled; null when the product overflows.
void* poolAllocZeroed(SlotPool* pool, size_t count, size_t elementSize);
// Returns a block; null arguments and a block already free are ignored.
void poolFree(SlotPool* pool, void* p);

// The block header of memory poolAlloc returned, and the parts of a header.
inline unsigned char* blockOf(void* p) {
    return static_cast<unsigned char*>(p) - 4;
}
uint32_t blockHeader(const unsigned char* block);
inline uint32_t blockSize(uint32_t header) {
    return header & kBlockSizeMask;
}
// A free block's ring successor and predecessor (block headers).
unsigned char* ringNext(const unsigned char* block);
unsigned char* ringPrev(const unsigned char* block);
// A chunk's size and the chunk after it in the list; its first block is at kChunkHeaderSize.
uint32_t chunkSize(const unsigned char* chunk);
unsigned char* chunkNext(const unsigned char* chunk);

} // namespace glvm_detail

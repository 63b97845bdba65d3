// A walk over every chunk of a pool that checks its headers and its free ring, for tests.
#pragma once

#include "shader/glsl/glvm/pool.h"

#include <cstdint>
#include <string>
#include <vector>

namespace glvm_detail::testing {

struct PoolBlock {
    const unsigned char* block; // header address
    uint32_t size;
    bool free;
};

struct PoolWalk {
    std::string error;                          // empty when the pool is consistent
    std::vector<std::vector<PoolBlock>> chunks; // newest chunk first, blocks in address order
    size_t freeBlocks = 0;
    size_t usedBlocks = 0;
};

// Checks: each chunk's blocks tile it up to its end marker; sizes are multiples of 4 and at
// least 20; each previous-free bit (the end marker's too) matches the block before; no two free
// blocks are neighbours; every free block is in the one ring of the rover, with consistent
// successor and predecessor pointers, and the ring holds nothing else.
// keepBlocks false: the checks and counts only, without the block lists.
PoolWalk walkPool(const SlotPool* pool, bool keepBlocks = true);

} // namespace glvm_detail::testing

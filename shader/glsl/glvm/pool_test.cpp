#include "shader/glsl/glvm/pool.h"

#include "shader/glsl/glvm/testing/counting_heap.h"
#include "shader/glsl/glvm/testing/pool_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace glvm_detail {
namespace {

using testing::CountingHeap;
using testing::walkPool;

uint32_t sizeOfBlock(void* p) {
    return blockSize(blockHeader(blockOf(p)));
}

// The sizes of one chunk's blocks, a free one negative.
std::vector<int64_t> layoutOf(const SlotPool* pool, size_t chunk) {
    const auto walk = walkPool(pool);
    EXPECT_EQ(walk.error, "");
    std::vector<int64_t> out;
    for (const auto& b : walk.chunks.at(chunk)) {
        out.push_back(b.free ? -int64_t(b.size) : int64_t(b.size));
    }
    return out;
}

TEST(SlotPool, RequestsTakeBlocksOfTheHeaderAndTheRequestRaisedToFour) {
    const struct {
        size_t request;
        uint32_t block;
    } cases[] = {{1, 20}, {13, 20}, {16, 20}, {17, 24}, {20, 24}, {21, 28}, {100, 104}};
    SlotPool* pool = poolCreate(0, 4096);
    for (const auto& c : cases) {
        void* p = poolAlloc(pool, c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(sizeOfBlock(p), c.block) << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u);
    }
    EXPECT_EQ(walkPool(pool).error, "");
    poolDestroy(pool);
}

TEST(SlotPool, AFullFirstChunkGrowsByFiveTimesTheRequestOrTheMinimum) {
    const struct {
        size_t second;
        uint32_t chunk;
    } cases[] = {
        {100, 131072 + 20},      // 5 x 104 is below the minimum
        {40000, 5 * 40004 + 20}, // 5 x needed is above it
        {131068, 5 * 131072 + 20},
    };
    for (const auto& c : cases) {
        CountingHeap heap;
        SlotPool* pool = poolCreate(0, 131072);
        void* first = poolAlloc(pool, 131072 - 4);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(sizeOfBlock(first), 131072u);
        EXPECT_EQ(pool->rover, nullptr); // the whole first block was taken
        EXPECT_EQ(heap.allocations(), 1);
        void* second = poolAlloc(pool, c.second);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(heap.allocations(), 2);
        EXPECT_EQ(chunkSize(pool->chunks), c.chunk) << c.second;
        EXPECT_EQ(pool->chunks + kChunkHeaderSize, blockOf(second)); // the new chunk's block
        EXPECT_EQ(walkPool(pool).error, "");
        poolDestroy(pool);
        EXPECT_EQ(heap.live(), 0);
    }
}

TEST(SlotPool, AFixedPoolAnswersNullInsteadOfGrowing) {
    CountingHeap heap;
    SlotPool* pool = poolCreate(kPoolFixed, 64);
    void* a = poolAlloc(pool, 60);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(poolAlloc(pool, 1), nullptr);
    EXPECT_EQ(heap.allocations(), 1);
    EXPECT_EQ(layoutOf(pool, 0), std::vector<int64_t>{64});
    poolFree(pool, a);
    EXPECT_NE(poolAlloc(pool, 60), nullptr);
    poolDestroy(pool);
    EXPECT_EQ(heap.live(), 0);
}

TEST(SlotPool, BadRequestsAnswerNullAndChangeNothing) {
    CountingHeap heap;
    EXPECT_EQ(poolCreate(0, 0), nullptr);
    EXPECT_EQ(poolCreate(0, kMaxBlockSize + 1), nullptr);
    EXPECT_EQ(heap.allocations(), 0);
    heap.failAt(0);
    EXPECT_EQ(poolCreate(0, 64), nullptr);
    EXPECT_EQ(heap.live(), 0);

    SlotPool* pool = poolCreate(0, 64);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(layoutOf(pool, 0), std::vector<int64_t>{-64});
    const int64_t calls = heap.allocations();
    EXPECT_EQ(poolAlloc(nullptr, 8), nullptr);
    EXPECT_EQ(poolAlloc(pool, 0), nullptr);
    EXPECT_EQ(poolAlloc(pool, kMaxPoolRequest + 1), nullptr);
    EXPECT_EQ(poolAlloc(pool, SIZE_MAX), nullptr);
    EXPECT_EQ(poolAllocZeroed(pool, SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(poolAllocZeroed(pool, size_t(1) << 33, size_t(1) << 32), nullptr);
    EXPECT_EQ(heap.allocations(), calls);
    EXPECT_EQ(layoutOf(pool, 0), std::vector<int64_t>{-64});

    // A chunk that cannot be had: null, and the pool as it was.
    void* a = poolAlloc(pool, 60);
    heap.failAt(0);
    EXPECT_EQ(poolAlloc(pool, 8), nullptr);
    EXPECT_EQ(walkPool(pool).chunks.size(), 1u);
    EXPECT_EQ(walkPool(pool).error, "");

    poolFree(pool, nullptr);
    poolFree(nullptr, a);
    poolFree(pool, a);
    poolFree(pool, a); // already free: ignored
    EXPECT_EQ(layoutOf(pool, 0), std::vector<int64_t>{-64});
    poolDestroy(pool);
    poolDestroy(nullptr);
    EXPECT_EQ(heap.live(), 0);
}

TEST(SlotPool, TinyMinimumsStillHoldAFreeBlock) {
    SlotPool* pool = poolCreate(0, 1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(layoutOf(pool, 0), std::vector<int64_t>{-20});
    void* a = poolAlloc(pool, 16);
    EXPECT_NE(a, nullptr);
    poolFree(pool, a);
    EXPECT_EQ(walkPool(pool).error, "");
    poolDestroy(pool);
}

TEST(SlotPool, ZeroedAllocationsAreZero) {
    SlotPool* pool = poolCreate(0, 256);
    auto* a = static_cast<unsigned char*>(poolAlloc(pool, 64));
    std::memset(a, 0xAB, 64);
    poolFree(pool, a);
    auto* z = static_cast<unsigned char*>(poolAllocZeroed(pool, 16, 4));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(std::all_of(z, z + 64, [](unsigned char c) { return c == 0; }));
    poolDestroy(pool);
}

// Three neighbours a, b, c (24, 28, 32 bytes) before a guard block, freed in an order: the
// blocks left free, in address order, a free one negative.
TEST(SlotPool, NeighboursMergeInEveryOrder) {
    const struct {
        std::vector<int> order; // 0 a, 1 b, 2 c
        std::vector<int64_t> layout;
    } cases[] = {
        {{0, 1}, {-52, 32, 20, -172}}, // b merges with the previous a
        {{1, 0}, {-52, 32, 20, -172}}, // a merges with the next b
        {{1, 2}, {24, -60, 20, -172}},
        {{0, 2}, {-24, 28, -32, 20, -172}}, // apart: no merge
        {{0, 2, 1}, {-84, 20, -172}},       // b merges both ways
        {{0, 1, 2}, {-84, 20, -172}},
        {{1, 0, 2}, {-84, 20, -172}},
        {{1, 2, 0}, {-84, 20, -172}},
        {{2, 0, 1}, {-84, 20, -172}},
        {{2, 1, 0}, {-84, 20, -172}},
        {{0, 1, 2, 3}, {-276}}, // the guard too: one block of the chunk
    };
    for (const auto& c : cases) {
        SlotPool* pool = poolCreate(0, 276);
        void* blocks[] = {poolAlloc(pool, 20), poolAlloc(pool, 24), poolAlloc(pool, 28),
                          poolAlloc(pool, 16)};
        ASSERT_EQ(layoutOf(pool, 0), (std::vector<int64_t>{24, 28, 32, 20, -172}));
        for (int i : c.order) {
            poolFree(pool, blocks[i]);
            ASSERT_EQ(walkPool(pool).error, "");
        }
        EXPECT_EQ(layoutOf(pool, 0), c.layout) << ::testing::PrintToString(c.order);
        poolDestroy(pool);
    }
}

TEST(SlotPool, RemaindersOfTwentyOrLessAreTakenWhole) {
    SlotPool* pool = poolCreate(0, 64);
    void* a = poolAlloc(pool, 40); // needed 44, remainder 20
    EXPECT_EQ(sizeOfBlock(a), 64u);
    EXPECT_EQ(pool->rover, nullptr);
    poolFree(pool, a);
    void* b = poolAlloc(pool, 36); // needed 40, remainder 24: split
    EXPECT_EQ(sizeOfBlock(b), 40u);
    EXPECT_EQ(layoutOf(pool, 0), (std::vector<int64_t>{40, -24}));
    poolDestroy(pool);
}

TEST(SlotPool, FreeBlocksNeverMergeAcrossChunks) {
    SlotPool* pool = poolCreate(0, 64);
    void* a = poolAlloc(pool, 60); // the whole first chunk
    void* b = poolAlloc(pool, 60); // the first block of a chunk of 320
    ASSERT_EQ(walkPool(pool).chunks.size(), 2u);
    poolFree(pool, a);
    poolFree(pool, b);
    const auto walk = walkPool(pool);
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(layoutOf(pool, 0), std::vector<int64_t>{-320}); // the newest chunk first
    EXPECT_EQ(layoutOf(pool, 1), std::vector<int64_t>{-64});
    poolDestroy(pool);
}

TEST(SlotPool, FreeBlocksOfOlderChunksStayInTheOneRing) {
    CountingHeap heap;
    SlotPool* pool = poolCreate(0, 64);
    void* a = poolAlloc(pool, 20);  // 24 bytes, a free tail of 40 in the first chunk
    void* b = poolAlloc(pool, 60);  // does not fit the tail: a chunk of 320
    void* c = poolAlloc(pool, 252); // the rest of the new chunk, taken whole
    ASSERT_EQ(walkPool(pool).chunks.size(), 2u);
    ASSERT_EQ(heap.allocations(), 2);
    // Only the first chunk's tail is free; a request of its size takes it.
    void* d = poolAlloc(pool, 36);
    EXPECT_EQ(blockOf(d), blockOf(a) + 24);
    EXPECT_EQ(heap.allocations(), 2);
    // A block of the first chunk freed after the second chunk exists is found as well.
    poolFree(pool, a);
    EXPECT_EQ(poolAlloc(pool, 20), a);
    EXPECT_EQ(heap.allocations(), 2);
    EXPECT_EQ(walkPool(pool).error, "");
    for (void* p : {a, b, c, d}) {
        poolFree(pool, p);
    }
    const auto walk = walkPool(pool);
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.usedBlocks, 0u);
    EXPECT_EQ(walk.freeBlocks, 2u);
    poolDestroy(pool);
    EXPECT_EQ(heap.live(), 0);
}

// Random allocations and frees against a model of the live ranges: no two overlap, every live
// byte keeps what was written, and the pool's headers and ring are consistent after each step.
TEST(SlotPool, RandomAllocationsAndFreesKeepEveryByteAndTheRing) {
    std::mt19937 rng(184);
    SlotPool* pool = poolCreate(0, 2048);
    struct Live {
        size_t size;
        unsigned char fill;
    };
    std::map<unsigned char*, Live> live;
    auto intact = [](unsigned char* p, const Live& l) {
        return std::all_of(p, p + l.size, [&](unsigned char c) { return c == l.fill; });
    };
    for (int step = 0; step < 100000; ++step) {
        const bool allocate = live.empty() || (live.size() < 64 && rng() % 100 < 55);
        if (allocate) {
            const size_t size = rng() % 16 == 0 ? 1 + rng() % 3000 : 1 + rng() % 256;
            auto* p = static_cast<unsigned char*>(poolAlloc(pool, size));
            ASSERT_NE(p, nullptr);
            ASSERT_GE(sizeOfBlock(p), size + 4);
            const auto next = live.lower_bound(p);
            if (next != live.end()) {
                ASSERT_LE(p + size, next->first) << "overlaps the next live range";
            }
            if (next != live.begin()) {
                const auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.size, p) << "overlaps the previous range";
            }
            const auto fill = static_cast<unsigned char>(step);
            std::memset(p, fill, size);
            live[p] = {size, fill};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            ASSERT_TRUE(intact(it->first, it->second)) << "step " << step;
            poolFree(pool, it->first);
            live.erase(it);
        }
        {
            const auto walk = walkPool(pool, false);
            ASSERT_EQ(walk.error, "") << "step " << step;
            ASSERT_EQ(walk.usedBlocks, live.size());
        }
    }
    for (const auto& [p, l] : live) {
        EXPECT_TRUE(intact(p, l));
        poolFree(pool, p);
    }
    const auto walk = walkPool(pool);
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.usedBlocks, 0u);
    poolDestroy(pool);
}

} // namespace
} // namespace glvm_detail

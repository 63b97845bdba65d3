/*
 * Checks ThreadSafePool's block bookkeeping and PoolSet's reset through the counters and list
 * pointers they expose. The pool tests use 12-byte records, mostly in blocks of four, so an
 * expected byte count is the records' capacity times 12 plus 32 for each block. They request runs
 * through take, which holds the pool's lock, and chain flattens a block list for size and order
 * checks. The failure test arms the vallocTesting hooks and resets them before it looks at the
 * pool again.
 */
#include "core/pool_set.h"

#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

struct Triple {
    int32_t a, b, c;
};

// A null list gives an empty vector. The blocks still belong to the pool, so the pointers are good
// only until it frees them.
std::vector<const PoolBlock<Triple>*> chain(const PoolBlock<Triple>* block) {
    std::vector<const PoolBlock<Triple>*> blocks;
    for (; block; block = block->next) {
        blocks.push_back(block);
    }
    return blocks;
}

// allocate runs with the pool's lock held. The lock object is a local, so its scope also ends when
// allocate throws, as it does in the failure test.
Triple* take(ThreadSafePool<Triple>& pool, int32_t n) {
    CriticalSectionLock hold(pool.lock());
    return pool.allocate(n);
}

} // namespace

TEST(ThreadSafePool, HandsOutRunsAndCountsBlockBytes) {
    ThreadSafePool<Triple> pool(4);
    EXPECT_EQ(pool.bytesHeld(), 0);
    Triple* first = take(pool, 3);
    Triple* second = take(pool, 1);
    // 3 + 1 records fill the block of four exactly, so the second run starts right behind the
    // first and one block is counted: 4 * 12 + 32 = 80 bytes.
    EXPECT_EQ(second, first + 3);
    EXPECT_EQ(pool.bytesHeld(), 4 * 12 + 32);
    // No room left: a new block; a request above the block size gets exactly that many.
    Triple* third = take(pool, 2);
    EXPECT_EQ(pool.currentBlock()->elements, third);
    Triple* big = take(pool, 9);
    EXPECT_EQ(pool.currentBlock()->elements, big);
    EXPECT_EQ(pool.currentBlock()->capacity, 9);
    EXPECT_EQ(chain(pool.firstBlock()).size(), 3u);
    // Counts the records handed out, 3 + 1 + 2 + 9, not the 17 the three blocks have room for.
    EXPECT_EQ(pool.recordCount(), 15);
    EXPECT_EQ(pool.bytesHeld(), (4 + 4 + 9) * 12 + 3 * 32);
    EXPECT_EQ(ThreadSafePool<Triple>().blockSize(), 20000);
}

TEST(ThreadSafePool, RecycleReusesTheBlocksInListOrderWithTheBytesKept) {
    ThreadSafePool<Triple> pool(4);
    std::vector<Triple*> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(take(pool, 4));
        runs.back()->a = 100 + i;
    }
    const int64_t bytes = pool.bytesHeld();
    // The blocks move from the used list to the free list without being released, so the byte
    // count stays while the record count drops to 0.
    pool.recycle();
    EXPECT_EQ(pool.recordCount(), 0);
    EXPECT_EQ(pool.firstBlock(), nullptr);
    EXPECT_EQ(chain(pool.freeBlocks()).size(), 3u);
    EXPECT_EQ(pool.bytesHeld(), bytes);
    for (int i = 0; i < 3; ++i) {
        Triple* again = take(pool, 4);
        EXPECT_EQ(again, runs[size_t(i)]) << i;
        EXPECT_EQ(again->a, 100 + i); // reused as it was: records are not initialised
    }
    EXPECT_EQ(pool.freeBlocks(), nullptr);
    EXPECT_EQ(pool.bytesHeld(), bytes);

    // A used list recycled in front of blocks still free keeps both orders.
    pool.recycle();
    // Takes only the first free block, so the next recycle has to put a used list of one block in
    // front of the two that are still free.
    take(pool, 4);
    pool.recycle();
    const auto freeList = chain(pool.freeBlocks());
    ASSERT_EQ(freeList.size(), 3u);
    EXPECT_EQ(freeList[0]->elements, runs[0]);
    EXPECT_EQ(freeList[1]->elements, runs[1]);
    EXPECT_EQ(freeList[2]->elements, runs[2]);
    // A free block too small for a request is passed over, not freed.
    take(pool, 6);
    EXPECT_EQ(chain(pool.freeBlocks()).size(), 3u);
    EXPECT_EQ(pool.bytesHeld(), bytes + 6 * 12 + 32);
}

TEST(ThreadSafePool, ClearLeavesNoBytesAndAUsablePool) {
    ThreadSafePool<Triple> pool(4);
    take(pool, 3);
    take(pool, 5);
    pool.recycle();
    // Leaves a block on each list, the reused one of four and the free one of five, so clear has
    // both lists to release.
    take(pool, 2);
    pool.clear();
    EXPECT_EQ(pool.bytesHeld(), 0);
    EXPECT_EQ(pool.recordCount(), 0);
    EXPECT_EQ(pool.firstBlock(), nullptr);
    EXPECT_EQ(pool.freeBlocks(), nullptr);
    take(pool, 1);
    EXPECT_EQ(pool.bytesHeld(), 4 * 12 + 32);
    EXPECT_EQ(pool.lockedRecordCount(), 1);
}

TEST(ThreadSafePool, AFailedBlockThrowsTheBlockMessageAndChangesNothing) {
    ThreadSafePool<Triple> pool(4);
    // Fills the only block, so each take below needs a new one and meets the armed failure.
    take(pool, 4);
    const int64_t bytes = pool.bytesHeld();
    for (int failing = 0; failing < 2; ++failing) { // the records, then the block record
        vallocTesting::reset();
        vallocTesting::failAfter(failing);
        try {
            take(pool, 1);
            ADD_FAILURE() << "no exception";
        } catch (const ExceptionMsg& e) {
            EXPECT_STREQ(e.getMessage(), "[SequenceDetail::Block] Could not allocate memory");
        }
        vallocTesting::reset();
        EXPECT_EQ(pool.bytesHeld(), bytes);
        EXPECT_EQ(pool.recordCount(), 4);
        EXPECT_EQ(chain(pool.firstBlock()).size(), 1u);
    }
    take(pool, 1);
    EXPECT_EQ(pool.recordCount(), 5);
}

TEST(ThreadSafePool, FreeBlockListTakesEveryBlocksBytesOffTheCounter) {
    auto* a = new PoolBlock<Triple>;
    a->elements = new Triple[3];
    a->capacity = 3;
    auto* b = new PoolBlock<Triple>;
    b->elements = new Triple[7];
    b->capacity = 7;
    a->next = b;
    IntCounter counter;
    // The two blocks account for 68 and 116 bytes; the extra 5 belong to neither and must be left
    // over.
    counter.add((3 * 12 + 32) + (7 * 12 + 32) + 5);
    freeBlockList(a, &counter);
    EXPECT_EQ(counter.value(), 5);
    // The record type is named because nullptr gives the compiler nothing to deduce it from.
    freeBlockList<Triple>(nullptr, &counter);
    EXPECT_EQ(counter.value(), 5);
}

TEST(PoolSet, ConstructionAndResetFollowTheTreeBookkeeping) {
    struct Point {
        float position[3];
    };
    PoolSet<Point> set;
    EXPECT_EQ(set.setting, 500);
    EXPECT_EQ(set.maxDepth, 1);
    EXPECT_EQ(set.root, nullptr);
    EXPECT_EQ(set.readerLock.numThreads(), 1);
    EXPECT_EQ(set.useReaderLock, 0);
    EXPECT_EQ(set.points.blockSize(), 20000);
    EXPECT_EQ(set.nodes.blockSize(), 20000);
    EXPECT_EQ(set.leaves.blockSize(), 20000);
    EXPECT_EQ(set.raw.growthStep, 100);

    {
        CriticalSectionLock hold(set.points.lock());
        set.points.allocate(3);
    }
    {
        CriticalSectionLock hold(set.nodes.lock());
        set.nodes.allocate(1);
    }
    // A raw block built by hand, with the count and its 64 + 32 bytes entered to match, so that
    // reset has a list to free and totals to bring back to 0.
    auto* rawBlock = new PoolBlock<uint8_t>;
    rawBlock->elements = new uint8_t[64];
    rawBlock->capacity = 64;
    set.raw.lists[1] = rawBlock;
    set.raw.count = 1;
    set.raw.bytes.add(64 + 32);
    set.setting = 7;
    set.maxDepth = 12;
    // Any address other than null serves here, since the check is only that reset makes root null
    // again.
    set.root = &set;
    set.rootKind = kPointTreeLeaf;
    set.counters[0] = 3;
    set.counters[1] = 4;

    set.reset();
    EXPECT_EQ(set.points.bytesHeld(), 0);
    EXPECT_EQ(set.nodes.bytesHeld(), 0);
    EXPECT_EQ(set.leaves.bytesHeld(), 0);
    EXPECT_EQ(set.points.recordCount(), 0);
    EXPECT_EQ(set.setting, 500);
    EXPECT_EQ(set.maxDepth, 1);
    EXPECT_EQ(set.root, nullptr);
    EXPECT_EQ(set.raw.lists[1], nullptr);
    EXPECT_EQ(set.raw.count, 0);
    EXPECT_EQ(set.raw.bytes.value(), 0);
    EXPECT_EQ(set.counters[0], 0u);
    EXPECT_EQ(set.counters[1], 0u);
}

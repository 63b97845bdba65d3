#include "core/block_pool.h"

#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace KUtils;

namespace {

struct Triple {
    int32_t a, b, c;
};

int blocksIn(const SequenceDetail::Block<Triple>* block) {
    int n = 0;
    for (; block; block = block->next) {
        ++n;
    }
    return n;
}

} // namespace

TEST(BlockPool, HandsOutRunsFromBlocksAndCountsTheirBytes) {
    BlockPool<Triple> pool(4);
    EXPECT_EQ(pool.bytesHeld(), 0);
    Triple* first = pool.allocate(3);
    Triple* second = pool.allocate(1);
    // The first block is full after four items, all in one run.
    EXPECT_EQ(second, first + 3);
    EXPECT_EQ(blocksIn(pool.firstBlock()), 1);
    EXPECT_EQ(pool.bytesHeld(), 4 * 12 + 32);
    EXPECT_EQ(second->a, 0);

    Triple* third = pool.allocate(2);
    EXPECT_EQ(blocksIn(pool.firstBlock()), 2);
    EXPECT_EQ(pool.currentBlock()->elements, third);
    EXPECT_EQ(pool.bytesHeld(), 2 * (4 * 12 + 32));

    // A run above the block capacity gets a block of its own size.
    Triple* big = pool.allocate(10);
    EXPECT_EQ(pool.currentBlock()->capacity, 10);
    EXPECT_EQ(pool.currentBlock()->elements, big);
    EXPECT_EQ(pool.bytesHeld(), 2 * (4 * 12 + 32) + 10 * 12 + 32);
    EXPECT_EQ(pool.handedOut(), 16);
    // Items keep their place while later runs are handed out.
    first->a = 7;
    pool.allocate(4);
    EXPECT_EQ(first->a, 7);
}

TEST(BlockPool, RefusedBlockThrowsTheBlockMessage) {
    BlockPool<Triple> pool(1000);
    vallocTesting::failNext(1);
    try {
        pool.allocate(1);
        FAIL() << "no exception";
    } catch (const ExceptionMsg& e) {
        EXPECT_STREQ(e.getMessage(), "[SequenceDetail::Block] Could not allocate memory");
    }
    vallocTesting::reset();
    EXPECT_EQ(pool.bytesHeld(), 0);
    EXPECT_EQ(pool.firstBlock(), nullptr);
    EXPECT_NE(pool.allocate(1), nullptr);
}

TEST(BlockQueue, PushPopAndResetReusesBlocks) {
    BlockQueue<int> queue(2);
    int value = -1;
    EXPECT_FALSE(queue.pop(value));
    for (int i = 0; i < 5; ++i) {
        queue.push(i);
    }
    EXPECT_EQ(queue.size(), 5);
    EXPECT_EQ(queue.bytesHeld(), 3 * (2 * 16 + 32));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(queue.pop(value));
        EXPECT_EQ(value, i);
    }
    // Popped items are pushed again before the pool grows.
    queue.push(5);
    queue.push(6);
    queue.push(7);
    EXPECT_EQ(queue.handedOut(), 5);
    for (int expected : {3, 4, 5, 6, 7}) {
        ASSERT_TRUE(queue.pop(value));
        EXPECT_EQ(value, expected);
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.pop(value));

    queue.push(8);
    queue.reset();
    EXPECT_EQ(queue.size(), 0);
    EXPECT_EQ(queue.handedOut(), 0);
    EXPECT_EQ(queue.firstBlock(), nullptr);
    EXPECT_FALSE(queue.pop(value));
    const int64_t held = queue.bytesHeld();
    for (int i = 0; i < 6; ++i) {
        queue.push(10 + i);
    }
    // The three blocks come back from the spare chain: nothing new is allocated.
    EXPECT_EQ(queue.bytesHeld(), held);
    ASSERT_TRUE(queue.pop(value));
    EXPECT_EQ(value, 10);
}

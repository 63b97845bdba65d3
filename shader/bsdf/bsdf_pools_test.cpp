// The per-thread pools: blocks of ten, reuse without allocation, a new init destroying the old
// blocks first, the bytes a store holds, give-back onto the giving thread's list, and an array
// that cannot be had.
#include "shader/bsdf/bsdf_pools.h"

#include "platform/kova/valloc_testing.h"
#include "shader/bsdf/diffuse_brdf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace {

using namespace KUtils;

// Counts the objects alive.
struct Counted {
    Counted() { ++live; }
    Counted(const Counted&) { ++live; }
    virtual ~Counted() { --live; }
    static inline int live = 0;
    int value = 0;
};

int blocksOf(const PerThreadPoolRecord<Counted>& r) {
    int n = 0;
    for (auto* b = r.store.firstBlock(); b; b = b->next) {
        ++n;
    }
    return n;
}

TEST(BSDFPools, BlocksReuseThreadsAndBytes) {
    PerThreadPoolArray<Counted> pool;
    pool.init(2);
    ASSERT_EQ(pool.count(), 2);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.records()) % 128, 0u);
    EXPECT_EQ(reinterpret_cast<const int64_t*>(pool.records())[-1], 2);
    std::vector<Counted*> taken;
    for (int i = 0; i < 11; ++i) {
        taken.push_back(pool.take(0));
    }
    const auto& r = pool.records()[0];
    EXPECT_EQ(blocksOf(r), 2);
    EXPECT_EQ(Counted::live, 20); // every element of a block is constructed
    EXPECT_EQ(r.handedOut, 11);
    const int64_t perBlock =
        10 * int64_t(sizeof(PoolElement<Counted>)) + SequenceDetail::kBlockHeaderBytes;
    EXPECT_EQ(r.store.memoryBytes(), 2 * perBlock);
    for (Counted* c : taken) {
        pool.giveBack(c, 0);
    }
    EXPECT_EQ(r.handedOut, 0);
    // Taking eleven again allocates nothing: the same objects, the same blocks.
    std::set<Counted*> again;
    for (int i = 0; i < 11; ++i) {
        again.insert(pool.take(0));
    }
    EXPECT_EQ(again, std::set<Counted*>(taken.begin(), taken.end()));
    EXPECT_EQ(r.store.memoryBytes(), 2 * perBlock);
    EXPECT_EQ(Counted::live, 20);
    // Taken on thread 0, given back on thread 1: on 1's free list, 1 takes it next.
    Counted* moved = *again.begin();
    pool.giveBack(moved, 1);
    EXPECT_EQ(pool.records()[1].freeHead, static_cast<PoolElement<Counted>*>(moved));
    EXPECT_EQ(pool.take(1), moved);
    EXPECT_EQ(blocksOf(pool.records()[1]), 0);
    // A new init for more threads destroys the old blocks first.
    pool.init(4);
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(pool.count(), 4);
    EXPECT_EQ(pool.records()[3].store.memoryBytes(), 0);
    EXPECT_NE(pool.take(3), nullptr);
    EXPECT_EQ(pool.take(4), nullptr); // past the records
    pool.free();
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(pool.count(), 0);
    EXPECT_EQ(pool.take(0), nullptr);
}

TEST(BSDFPools, AnArrayThatCannotBeHadThrowsAndLeavesNone) {
    PerThreadPoolArray<MyDiffuseBRDF> pool;
    pool.init(1);
    ASSERT_NE(pool.take(0), nullptr);
    vallocTesting::failNext(1);
    EXPECT_THROW(pool.init(3), ExceptionMsg);
    vallocTesting::reset();
    EXPECT_EQ(pool.records(), nullptr);
    EXPECT_EQ(pool.count(), 0);
    EXPECT_EQ(pool.take(0), nullptr);
    pool.init(1);
    MyDiffuseBRDF* d = pool.take(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getBRDFFlags(KovaContext()), 64); // a constructed object, its vtable set
}

} // namespace

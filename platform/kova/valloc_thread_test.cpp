// The allocator's figures while many threads allocate, free each other's blocks and end: more
// threads than the allocator keeps counters for, so both kinds of counting take part.
#include "platform/kova/valloc.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

using vallocTesting::tagAllocations;

// Accepts values at or beyond the target, which suits counters that only rise. The main thread
// uses it to wait for the workers, and they use it to wait for go.
void waitFor(const std::atomic<int>& value, int target) {
    while (value.load() < target) {
        std::this_thread::yield();
    }
}

TEST(VallocThreads, FiguresAddUpOverThreadsThatFreeEachOthersBlocksAndEnd) {
    // All 300 stay alive until go is set, so none of the allocator's 256 slots is handed back
    // early and at least 44 threads count in the shared block.
    constexpr int kThreads = 300;
    constexpr uint64_t kTag = 7;
    // Sized up front so each worker writes its own element without a lock; neighbours read it only
    // after go.
    std::vector<void*> shared(kThreads, nullptr);
    std::atomic<int> allocated{0};
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    const auto before = vallocTesting::figures();
    const int64_t tagBefore = tagAllocations(kTag);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            vallocPushTag(kTag, 0, 0);
            void* own[2] = {vmalloc(64), vmalloc(100)};
            shared[size_t(i)] = vmalloc(32);
            vallocPopTag(kTag);
            allocated.fetch_add(1);
            waitFor(go, 1);
            vfree(own[0]);
            vfree(own[1]);
            // Thread 299 wraps round to block 0. The release is counted on the freeing thread, so
            // one thread's live figures can be off while the sum stays right.
            vfree(shared[size_t((i + 1) % kThreads)]); // a block another thread made
        });
    }
    waitFor(allocated, kThreads);
    const auto during = vallocTesting::figures();
    EXPECT_EQ(during.liveBlocks, before.liveBlocks + 3 * kThreads);
    EXPECT_GE(during.liveBytes, before.liveBytes + (64 + 100 + 32) * kThreads);
    EXPECT_EQ(tagAllocations(kTag), tagBefore + 3 * kThreads);
    go.store(1);
    for (std::thread& t : threads) {
        t.join();
    }
    // Joined threads have folded their counters into the shared block, so this also checks that
    // hand-over.
    const auto after = vallocTesting::figures();
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    EXPECT_EQ(after.totalAllocations, before.totalAllocations + 3 * kThreads);
    EXPECT_EQ(tagAllocations(kTag), tagBefore + 3 * kThreads);
}

} // namespace

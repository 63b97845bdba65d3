/*
 * Checks that threads calling one shared ThreadIndexMap at the same time get distinct, lasting
 * indices, and that reset starts the numbering over.
 */
#include "fluid/render/thread_index_map.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using TrnRender::ThreadIndexMap;

TEST(ThreadIndexMap, SixteenThreadsGetDistinctIndicesKeptForEveryCall) {
    ThreadIndexMap map;
    constexpr int kThreads = 16;
    std::vector<int> first(kThreads, -2), second(kThreads, -2);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Each thread writes just its own elements, so the vectors need no lock.
            first[size_t(i)] = map.threadIndex();
            second[size_t(i)] = map.threadIndex();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<int> seen(first.begin(), first.end());
    // Sixteen distinct values from 0 to 15 leave no gap; an unwritten -2 would become the
    // smallest.
    EXPECT_EQ(seen.size(), size_t(kThreads));
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), kThreads - 1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(map.size(), size_t(kThreads));
    // A new frame starts counting again.
    map.reset();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.threadIndex(), 0);
}

} // namespace

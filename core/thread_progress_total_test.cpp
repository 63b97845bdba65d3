/*
 * Checks that no increment is lost when concurrent threads add to one shared total.
 */
#include "core/progress_callback.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(ProgressCallbackThreads, TotalAddsFromEightThreads) {
    KUtils::ProgressCallback p;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&p] {
            for (int i = 0; i < 10000; ++i) {
                p.addToTotal(1);
            }
        });
    }
    // Joining first completes all 8 * 10000 adds before the total is read.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(p.getTotal(), 80000);
}

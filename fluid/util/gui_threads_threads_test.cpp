/*
 * Checks who counts as a GUI thread, then registers ids from several threads while others search
 * the table, and finally fills it to its limit.
 */
#include "fluid/util/gui_threads.h"

#include "platform/os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(GuiThreadsThreads, MainRegisteredAndOthers) {
    TRNUtils::registerMainThread();
    EXPECT_TRUE(TRNUtils::isGuiThread());
    // Starts as true so that only the worker's own answer can make it false.
    bool workerIsGui = true;
    std::thread worker([&] { workerIsGui = TRNUtils::isGuiThread(); });
    worker.join();
    EXPECT_FALSE(workerIsGui);

    // Registrations from 8 threads while others ask; ids 1000.. are never real threads.
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int a = 0; a < 2; ++a) {
        askers.emplace_back([&] {
            while (!stop.load()) {
                // 999 is never registered, so a match would mean a reader saw a wrong entry.
                if (TRNUtils::isGuiThreadId(999)) {
                    wrong.fetch_add(1);
                }
                TRNUtils::isGuiThreadId(1003);
            }
        });
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([t] {
            TRNUtils::registerGuiThread(uint64_t(1000 + t));
            TRNUtils::registerGuiThread(uint64_t(1000 + t)); // duplicates are ignored
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    // Set only after the writers have finished, so the askers keep searching throughout the
    // registrations.
    stop.store(true);
    for (auto& a : askers) {
        a.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    for (int t = 0; t < 8; ++t) {
        EXPECT_TRUE(TRNUtils::isGuiThreadId(uint64_t(1000 + t)));
    }
    // Two more fit, the eleventh is ignored.
    TRNUtils::registerGuiThread(2000);
    // Eight ids plus these two make ten, which also shows that the duplicates took no slots.
    // Entries are never removed, so the table must be empty when the test begins.
    TRNUtils::registerGuiThread(2001);
    TRNUtils::registerGuiThread(2002);
    EXPECT_TRUE(TRNUtils::isGuiThreadId(2001));
    EXPECT_FALSE(TRNUtils::isGuiThreadId(2002));
}

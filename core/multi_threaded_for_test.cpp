/*
 * Runs small jobs through the parallel loop with and without a thread manager, and checks which
 * items ran, on which threads and with what result. CountingJob records what happens inside the
 * workers, and the tests read those records after the run has returned. The fixture supplies the
 * manager and puts back the floating-point mode. The last test drives the worker loop directly on
 * its own threads to reach the end of the integer range.
 */
#include "core/multi_threaded_for.h"

#include "platform/os/float_control.h"
#include "platform/os/testing/cpu_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

using KUtils::MultiThreadedFor;

namespace {

// Counts how often each item ran, and what each thread's processed-items counter ended at.
class CountingJob : public MultiThreadedFor {
public:
    // The vector gets its final size here, because atomics can't be moved and so the vector could
    // not grow later.
    explicit CountingJob(int items) : m_hits(size_t(items)) {}

    // Wraps the worker loop to record one entry per thread after its last item. Workers finish at
    // the same time, so the shared records are written under the mutex.
    int32_t run(std::atomic<int32_t>* stop, std::atomic<int32_t>* processed, int32_t index,
                int32_t count) override {
        const int32_t result = MultiThreadedFor::run(stop, processed, index, count);
        std::lock_guard<std::mutex> hold(m_mutex);
        m_counterSum += processed->load();
        m_threadIndices.push_back(index);
        m_threadCount = count;
        return result;
    }
    void processItem(int32_t item, std::atomic<int32_t>* stop, int32_t index,
                     int32_t count) override {
        m_hits[size_t(item)].fetch_add(1);
        m_floatControl = KovaOS::getFloatControl();
        // The default of -1 matches no item, so a job stops early only when a test asks for it.
        if (item == m_stopAt) {
            stop->store(m_stopValue);
        }
        if (m_holdUntilStopped) {
            // Every other item waits for the stop, so no thread can take a further item first.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(cpuTesting::kHangSeconds);
            // The time limit lets a run whose stop never arrives end in a failed check instead of
            // hanging.
            while (stop->load() == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
        }
        std::lock_guard<std::mutex> hold(m_mutex);
        // Records the order in which items finish. It equals the item order only when a single
        // thread runs them.
        m_order.push_back(item);
    }

    std::vector<std::atomic<int>> m_hits;
    std::mutex m_mutex;
    int m_counterSum = 0;
    std::vector<int32_t> m_threadIndices;
    std::vector<int32_t> m_order;
    int32_t m_threadCount = 0;
    std::atomic<uint32_t> m_floatControl{0};
    int32_t m_stopAt = -1;
    int32_t m_stopValue = 0;
    bool m_holdUntilStopped = false;
};

class ParallelFor : public ::testing::Test {
protected:
    // A run without a manager leaves flush-to-zero set on the calling thread, so the mode is saved
    // here and put back after each test.
    void SetUp() override { m_savedFloatControl = KovaOS::getFloatControl(); }
    void TearDown() override {
        KovaOS::setFloatControl(m_savedFloatControl);
        KUtils::deleteThreadManager(m_manager);
    }
    // Made on first use, so tests that run on the calling thread alone create no manager.
    KUtils::ThreadManager* manager() {
        if (!m_manager) {
            m_manager = KUtils::createThreadManager();
        }
        return m_manager;
    }

    uint32_t m_savedFloatControl = 0;
    KUtils::ThreadManager* m_manager = nullptr;
};

constexpr uint32_t kFlushBits = KovaOS::kFlushToZero | KovaOS::kDenormalsAreZero;

} // namespace

TEST_F(ParallelFor, NoItemsReturnsZeroWithAndWithoutAManager) {
    for (bool withManager : {false, true}) {
        // Room for one item although none is asked for: an item 0 run by mistake would be counted
        // rather than written out of bounds.
        CountingJob job(1);
        EXPECT_EQ(MultiThreadedFor::run(&job, withManager ? manager() : nullptr, 0, 4, nullptr, 0),
                  0)
            << withManager;
        EXPECT_EQ(job.m_hits[0].load(), 0) << withManager;
        EXPECT_TRUE(job.m_order.empty()) << withManager;
        // Each of the four workers enters the loop once even with nothing to do; without a manager
        // there is just the caller's one pass.
        EXPECT_EQ(job.m_threadIndices.size(), withManager ? 4u : 1u);
    }
}

TEST_F(ParallelFor, FourThreadsShareTenItemsEachExactlyOnce) {
    CountingJob job(10);
    EXPECT_EQ(MultiThreadedFor::run(&job, manager(), 10, 4, nullptr, 0), 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(job.m_hits[size_t(i)].load(), 1) << "item " << i;
    }
    EXPECT_EQ(job.m_counterSum, 10);
    EXPECT_EQ(job.m_threadCount, 4);
    // Threads finish in any order, so the indices are sorted before they are compared.
    std::vector<int32_t> indices = job.m_threadIndices;
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(indices, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(job.m_floatControl.load() & kFlushBits, kFlushBits);
}

TEST_F(ParallelFor, ThreadCountZeroUsesThePoolDefault) {
    CountingJob job(20);
    EXPECT_EQ(MultiThreadedFor::run(&job, manager(), 20, 0, nullptr, 0), 0);
    EXPECT_EQ(job.m_threadCount, KUtils::getNumThreads());
    EXPECT_EQ(job.m_counterSum, 20);
}

TEST_F(ParallelFor, StopInItemThreeWithoutAManagerEndsAfterItemThree) {
    // Clears both bits first, so that finding them set afterwards proves the run set them.
    KovaOS::setFloatControl(m_savedFloatControl & ~kFlushBits);
    CountingJob job(10);
    job.m_stopAt = 3;
    job.m_stopValue = 5;
    job.m_stopFlag.store(0);
    EXPECT_EQ(MultiThreadedFor::run(&job, nullptr, 10, 4, nullptr, 0), 5);
    EXPECT_EQ(job.m_order, (std::vector<int32_t>{0, 1, 2, 3}));
    // The item that sets the flag still counts, because the counter goes up after processItem
    // returns: items 0 to 3 make 4.
    EXPECT_EQ(job.m_counterSum, 4);
    EXPECT_EQ(job.m_threadIndices, (std::vector<int32_t>{0}));
    // The requested four threads are ignored without a manager; item code is told there is one.
    EXPECT_EQ(job.m_threadCount, 1);
    EXPECT_EQ(job.m_stopFlag.load(), 0) << "the caller's path keeps its own stop flag";
    // Item code ran with flush-to-zero, and the bits stay set on the caller.
    EXPECT_EQ(job.m_floatControl.load() & kFlushBits, kFlushBits);
    EXPECT_EQ(KovaOS::getFloatControl() & kFlushBits, kFlushBits);
}

TEST_F(ParallelFor, StopFromOneThreadEndsEveryThreadAfterItsCurrentItem) {
    CountingJob job(1000);
    job.m_stopAt = 3;
    job.m_stopValue = 7;
    // Four threads take items 0 to 3 and wait there until item 3 sets the flag. With fewer than
    // four threads nobody would reach item 3, and the wait would run to its time limit.
    job.m_holdUntilStopped = true;
    EXPECT_EQ(MultiThreadedFor::run(&job, manager(), 1000, 4, nullptr, 0), 7);
    std::vector<int32_t> order = job.m_order;
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(job.m_counterSum, 4);
}

TEST_F(ParallelFor, AJobRunsAgainWithANewItemCount) {
    CountingJob job(8);
    EXPECT_EQ(MultiThreadedFor::run(&job, manager(), 8, 3, nullptr, 0), 0);
    EXPECT_EQ(MultiThreadedFor::run(&job, manager(), 5, 3, nullptr, 0), 0);
    EXPECT_EQ(MultiThreadedFor::run(&job, nullptr, 2, 0, nullptr, 0), 0);
    // The runs cover 8, 5 and 2 items, so items 0 and 1 ran three times, 2 to 4 twice and 5 to 7
    // once.
    const int want[8] = {3, 3, 2, 2, 2, 1, 1, 1};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(job.m_hits[size_t(i)].load(), want[i]) << "item " << i;
    }
}

// An item count near INT32_MAX: each of 8 workers takes one number past the last item, which
// must not wrap into negative items. The counter starts just below the end so the run is short.
TEST_F(ParallelFor, ItemCountsNearTheIntLimitHandOutNoNegativeIndex) {
    class EdgeJob : public MultiThreadedFor {
    public:
        void processItem(int32_t item, std::atomic<int32_t>* stop, int32_t, int32_t) override {
            if (item < 0) {
                negative.fetch_add(1);
                stop->store(7); // a wrapped counter would go on for ever
            } else {
                processed.fetch_add(1);
            }
        }
        std::atomic<int> negative{0};
        std::atomic<int> processed{0};
    } job;
    constexpr int32_t kCount = INT32_MAX - 2;
    // Leaves 40 items. The eight workers then draw kCount to kCount + 7, that is 2147483645 to
    // 2147483652, which passes INT32_MAX at 2147483647.
    constexpr int32_t kFirst = kCount - 40;
    // Sets the job up by hand, because the static run would put the counter back to 0.
    job.m_itemCount = kCount;
    job.m_nextItem.store(kFirst);
    std::atomic<int32_t> stop{0};
    std::vector<std::thread> threads;
    std::vector<std::atomic<int32_t>> counters(8);
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value, since the loop changes t while the threads are running.
        threads.emplace_back([&, t] { job.run(&stop, &counters[size_t(t)], t, 8); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(job.negative.load(), 0);
    EXPECT_EQ(stop.load(), 0);
    EXPECT_EQ(job.processed.load(), kCount - kFirst);
}

#include "core/rw_spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace KUtils;

TEST(RWSpinLock, WordLayout) {
    RWSpinLock lock;
    lock.lockRead();
    lock.lockRead();
    EXPECT_EQ(lock.word(), 2u);
    lock.unlockRead();
    lock.unlockRead();
    lock.lockWrite();
    EXPECT_EQ(lock.word(), RWSpinLock::kWriter);
    lock.unlockWrite();
    EXPECT_EQ(lock.word(), 0u);
}

TEST(RWSpinLock, AWaitingWriterKeepsNewReadersOut) {
    RWSpinLock lock;
    lock.lockRead();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.lockWrite();
        written = true;
        lock.unlockWrite();
    });
    // The writer announces itself while the first reader is inside.
    while ((lock.word() & RWSpinLock::kWriterWaits) == 0) {
        std::this_thread::yield();
    }
    std::atomic<bool> readerIn{false};
    std::thread lateReader([&] {
        lock.lockRead();
        // A reader that came after the waiting writer enters only after it wrote.
        readerIn = written.load();
        lock.unlockRead();
    });
    lock.unlockRead();
    writer.join();
    lateReader.join();
    EXPECT_TRUE(readerIn);
    EXPECT_EQ(lock.word(), 0u);
}

TEST(RWSpinLock, WritersExcludeEveryoneAndReadersShare) {
    RWSpinLock lock;
    int64_t shared[2] = {0, 0}; // writers keep both equal
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 4 == 0) {
                    WriteLockScope hold(lock);
                    ++shared[0];
                    ++shared[1];
                } else {
                    ReadLockScope hold(lock);
                    if (shared[0] != shared[1]) {
                        ++badReads;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(shared[0], 6 * 500);
    EXPECT_EQ(lock.word(), 0u);
}

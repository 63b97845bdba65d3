/*
 * Drives RWSpinLock through its public calls and checks the raw lock word at points where no
 * thread can change it, along with flags the threads set under the lock. To pin down an
 * interleaving without sleeping, the tests poll word() until a writer's waiting bit shows, or
 * count threads already inside, and only then go on. One test instead mixes readers and writers
 * freely and looks for broken exclusion. The last checks that a stray unlockRead leaves the lock
 * usable.
 */
#include "core/rw_spin_lock.h"
#include "platform/os/testing/cpu_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace KUtils;

// Each reader adds 1 to the low bits, so two give 2, while a lone writer sets just bit 31. Every
// release must bring the word back to 0.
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

// The waiting bit stays set from the writer's announcement until the writer takes the lock, so
// there is no gap in which the late reader could slip in ahead.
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
    // Leaves only the waiting bit in the word: the writer may now enter, while lateReader is still
    // refused. Both threads depend on this release, so it has to come before the joins.
    lock.unlockRead();
    writer.join();
    lateReader.join();
    EXPECT_TRUE(readerIn);
    EXPECT_EQ(lock.word(), 0u);
}

// Stress run with six threads. The pair in shared is plain memory, so only the lock orders access
// to it; a reader let in between the two increments would see unequal values.
TEST(RWSpinLock, WritersExcludeEveryoneAndReadersShare) {
    RWSpinLock lock;
    int64_t shared[2] = {0, 0}; // writers keep both equal
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // One turn in four writes, shifted by t so that threads write at different turns.
                // Since 2000 is a multiple of 4, each thread writes exactly 500 times: t = 1
                // writes at i = 3, 7, ... 1999. That gives the 3000 checked at the end.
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

TEST(RWSpinLock, TwoReadersShareAndAThirdWaitsBehindTheWriter) {
    RWSpinLock lock;
    std::atomic<int> stage{0}; // 1: both readers inside
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            lock.lockRead();
            ++stage;
            // Keeps both readers inside until the main thread has checked the word with the writer
            // waiting.
            while (!release) {
                std::this_thread::yield();
            }
            lock.unlockRead();
        });
    }
    while (stage < 2) {
        std::this_thread::yield();
    }
    EXPECT_EQ(lock.word(), 2u) << "both readers hold it at once";

    std::atomic<bool> writerHeld{false}, writerDone{false};
    std::thread writer([&] {
        lock.lockWrite();
        writerHeld = true;
        // Checked while the writer is inside: it can enter only once the reader count is 0, and
        // the third reader adds nothing while the writer bit is set.
        EXPECT_EQ(lock.word() & RWSpinLock::kReaders, 0u);
        writerDone = true;
        lock.unlockWrite();
    });
    while ((lock.word() & RWSpinLock::kWriterWaits) == 0) {
        std::this_thread::yield();
    }
    // The word is steady here: both readers wait for release, and the writer can add nothing
    // beyond its bit. The expected value is 0x40000002.
    EXPECT_EQ(lock.word(), RWSpinLock::kWriterWaits | 2u);
    std::atomic<bool> thirdSawWriterDone{false};
    std::thread third([&] {
        lock.lockRead();
        // writerDone is set before unlockWrite, so a reader admitted after the writer must see it
        // as true.
        thirdSawWriterDone = writerDone.load();
        lock.unlockRead();
    });
    EXPECT_FALSE(writerHeld) << "the writer waits for the readers inside";
    release = true;
    for (auto& r : readers) {
        r.join();
    }
    writer.join();
    third.join();
    EXPECT_TRUE(thirdSawWriterDone) << "the third reader came after the waiting writer";
    EXPECT_EQ(lock.word(), 0u);
}

TEST(RWSpinLock, UnlockReadKeepsTheWaitingBitAndUnlockWriteKeepsOnlyIt) {
    RWSpinLock lock;
    lock.lockRead();
    lock.lockRead();
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        lock.lockWrite();
        writerIn = true;
        lock.unlockWrite();
    });
    while ((lock.word() & RWSpinLock::kWriterWaits) == 0) {
        std::this_thread::yield();
    }
    // Takes the word from 0x40000002 to 0x40000001: the count drops, the waiting bit stays, and
    // the writer remains outside because one reader is left.
    lock.unlockRead();
    EXPECT_EQ(lock.word(), RWSpinLock::kWriterWaits | 1u);
    lock.unlockRead();
    writer.join();
    EXPECT_TRUE(writerIn);
    EXPECT_EQ(lock.word(), 0u);

    // A writer inside while another waits: the release leaves the waiting bit alone, which the
    // waiting writer clears when it takes the lock.
    lock.lockWrite();
    std::atomic<bool> secondIn{false};
    std::thread second([&] {
        lock.lockWrite();
        secondIn = true;
        lock.unlockWrite();
    });
    while ((lock.word() & RWSpinLock::kWriterWaits) == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(lock.word(), RWSpinLock::kWriter | RWSpinLock::kWriterWaits);
    lock.unlockWrite();
    // The second writer races with this read, so three values are valid: still waiting, already
    // holding, or finished with the word back at 0. In the last case secondIn must be true, as it
    // is set before the release.
    const uint32_t after = lock.word();
    EXPECT_TRUE(after == RWSpinLock::kWriterWaits || after == RWSpinLock::kWriter ||
                (after == 0 && secondIn))
        << std::hex << after;
    second.join();
    EXPECT_EQ(lock.word(), 0u);
}

TEST(RWSpinLock, UnlockReadWithoutReadersChangesNothing) {
    // Leaked on purpose: a regression leaves the reader spinning on it for good.
    auto* lock = new RWSpinLock;
    lock->unlockRead();
    EXPECT_EQ(lock->word(), 0u) << "no reader to remove";
    lock->lockWrite();
    lock->unlockRead();
    EXPECT_EQ(lock->word(), RWSpinLock::kWriter) << "a writer's word has no reader to remove";
    lock->unlockWrite();

    // A reader afterwards gets in; run on a thread of its own so that a regression fails here
    // instead of hanging the suite.
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> done = entered->get_future();
    // The lock pointer and the promise are captured by value, because a detached thread would
    // outlive this function's locals.
    std::thread reader([lock, entered] {
        lock->lockRead();
        lock->unlockRead();
        entered->set_value();
    });
    if (done.wait_for(std::chrono::seconds(cpuTesting::kHangSeconds)) !=
        std::future_status::ready) {
        // The thread must be detached before FAIL returns, since destroying a joinable std::thread
        // ends the whole process.
        reader.detach();
        FAIL() << "lockRead after unlockRead on 0 never returned";
    }
    reader.join();
    EXPECT_EQ(lock->word(), 0u);
    delete lock;
}

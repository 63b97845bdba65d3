#include "core/thread_rw_lock.h"

#include "platform/os/testing/cpu_time.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using KUtils::ThreadRWLock;
using namespace std::chrono_literals;

namespace {

// Runs steps on a thread of its own. A step that never finishes (a deadlock or a writer that
// spins forever) fails the test instead of hanging it; the lock is then leaked so that the
// stuck thread never touches freed memory.
class Actor {
public:
    Actor() : m_thread([this] { loop(); }) {}
    ~Actor() {
        if (m_stuck) {
            m_thread.detach();
            return;
        }
        post([this] { m_quit = true; });
        m_thread.join();
    }

    // Starts a step; returns at once.
    void post(std::function<void()> step) {
        m_steps.at(size_t(m_posted++)) = std::move(step);
        m_pending.store(m_posted, std::memory_order_release);
    }
    // Whether every posted step has finished within `limit`.
    bool
    finishes(std::chrono::milliseconds limit = std::chrono::seconds(cpuTesting::kHangSeconds)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (m_done.load(std::memory_order_acquire) < m_posted) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Whether the posted steps are still unfinished after a short while (a thread that
    // should be blocked stays blocked).
    bool blocked() { return !finishes(50ms); }
    // Marks the thread as stuck for good: the caller leaks what it uses.
    void giveUp() { m_stuck = true; }

private:
    void loop() {
        int next = 0;
        while (!m_quit) {
            if (m_pending.load(std::memory_order_acquire) > next) {
                m_steps[size_t(next++)]();
                m_done.fetch_add(1, std::memory_order_release);
            } else {
                std::this_thread::sleep_for(200us);
            }
        }
    }

    // A step is stored before its count is published, and never moves.
    std::array<std::function<void()>, 64> m_steps;
    std::atomic<int> m_pending{0};
    std::atomic<int> m_done{0};
    int m_posted = 0;
    bool m_quit = false;
    bool m_stuck = false;
    std::thread m_thread;
};

// A lock that is leaked when a test leaves a thread stuck inside it.
struct Fixture {
    ThreadRWLock* lock = new ThreadRWLock;
    bool leak = false;
    explicit Fixture(int threads) { lock->setNumThreads(threads); }
    ~Fixture() {
        if (!leak) {
            delete lock;
        }
    }
};

} // namespace

TEST(ThreadRWLock, NestedReadDoesNotBlockWhileAWriterWaits) {
    Fixture f(2);
    ThreadRWLock& lock = *f.lock;
    Actor reader, writer;
    reader.post([&] { lock.readLock(0); });
    ASSERT_TRUE(reader.finishes());

    writer.post([&] { lock.writeLock(1); });
    EXPECT_TRUE(writer.blocked());

    reader.post([&] { lock.readLock(0); }); // nested: must not wait behind the writer
    EXPECT_TRUE(reader.finishes());
    reader.post([&] { lock.readUnlock(0); });
    EXPECT_TRUE(reader.finishes());
    EXPECT_TRUE(writer.blocked()) << "the writer got in while a read was still held";

    reader.post([&] { lock.readUnlock(0); });
    EXPECT_TRUE(reader.finishes());
    EXPECT_TRUE(writer.finishes());
    writer.post([&] { lock.writeUnlock(1); });
    EXPECT_TRUE(writer.finishes());
}

TEST(ThreadRWLock, AWriterReadsInsideItsWriteAndGetsItsParkedReadsBack) {
    Fixture f(2);
    ThreadRWLock& lock = *f.lock;
    Actor a, b;
    a.post([&] {
        lock.readLock(0);
        lock.writeLock(0); // upgrade: the read is parked
        lock.readLock(0);  // read inside the write
        lock.readLock(0);
        lock.readUnlock(0);
        lock.readUnlock(0);
        lock.writeUnlock(0);
    });
    ASSERT_TRUE(a.finishes()) << "a writer deadlocked on its own reads";

    // The read from before the write is held again: another writer has to wait for it.
    b.post([&] { lock.writeLock(1); });
    EXPECT_TRUE(b.blocked());
    a.post([&] { lock.readUnlock(0); });
    EXPECT_TRUE(a.finishes());
    EXPECT_TRUE(b.finishes());
    b.post([&] { lock.writeUnlock(1); });
    EXPECT_TRUE(b.finishes());
}

TEST(ThreadRWLock, NestedWriteReleasesOnlyAtTheOutermostUnlock) {
    struct Case {
        const char* other;
        void (ThreadRWLock::*lock)(int);
        void (ThreadRWLock::*unlock)(int);
    };
    const Case cases[] = {{"reader", &ThreadRWLock::readLock, &ThreadRWLock::readUnlock},
                          {"writer", &ThreadRWLock::writeLock, &ThreadRWLock::writeUnlock}};
    for (const Case& c : cases) {
        Fixture f(2);
        ThreadRWLock& lock = *f.lock;
        Actor writer, other;
        writer.post([&] {
            lock.writeLock(0);
            lock.writeLock(0);
            lock.writeUnlock(0);
        });
        ASSERT_TRUE(writer.finishes()) << c.other;
        other.post([&] { (lock.*c.lock)(1); });
        EXPECT_TRUE(other.blocked()) << c.other << " got in after the inner unlock";

        writer.post([&] { lock.writeUnlock(0); });
        EXPECT_TRUE(writer.finishes()) << c.other;
        EXPECT_TRUE(other.finishes()) << c.other << " still waits after the outermost unlock";
        other.post([&] { (lock.*c.unlock)(1); });
        EXPECT_TRUE(other.finishes()) << c.other;
    }
}

TEST(ThreadRWLock, ReadsInsideNestedWritesKeepTheCountBalanced) {
    // Each sequence ends with slot 0 holding nothing, so a writer on slot 1 must get in, and
    // slot 0 must still be able to read and write afterwards.
    struct Case {
        const char* name;
        std::function<void(ThreadRWLock&)> steps;
    };
    const Case cases[] = {
        {"write, read, write, writeUnlock, readUnlock, writeUnlock",
         [](ThreadRWLock& l) {
             l.writeLock(0);
             l.readLock(0);
             l.writeLock(0);
             l.writeUnlock(0);
             l.readUnlock(0);
             l.writeUnlock(0);
         }},
        {"write, read, write, writeUnlock, writeUnlock, readUnlock",
         [](ThreadRWLock& l) {
             l.writeLock(0);
             l.readLock(0);
             l.writeLock(0);
             l.writeUnlock(0);
             l.writeUnlock(0);
             l.readUnlock(0);
         }},
        {"read, write, read, write, three unlocks, readUnlock",
         [](ThreadRWLock& l) {
             l.readLock(0);
             l.writeLock(0);
             l.readLock(0);
             l.writeLock(0);
             l.writeUnlock(0);
             l.readUnlock(0);
             l.writeUnlock(0);
             l.readUnlock(0);
         }},
        {"write, read, writeUnlock, readUnlock (a read outliving the write)",
         [](ThreadRWLock& l) {
             l.writeLock(0);
             l.readLock(0);
             l.writeUnlock(0);
             l.readUnlock(0);
         }},
    };
    for (const Case& c : cases) {
        Fixture f(2);
        ThreadRWLock& lock = *f.lock;
        Actor a, b;
        a.post([&] { c.steps(lock); });
        ASSERT_TRUE(a.finishes()) << c.name;
        b.post([&] {
            lock.writeLock(1);
            lock.writeUnlock(1);
        });
        if (!b.finishes()) {
            ADD_FAILURE() << c.name << ": a later writer waits for ever";
            b.giveUp();
            f.leak = true;
            continue;
        }
        a.post([&] {
            lock.readLock(0);
            lock.readUnlock(0);
            lock.writeLock(0);
            lock.writeUnlock(0);
        });
        EXPECT_TRUE(a.finishes()) << c.name;
    }
}

TEST(ThreadRWLock, WritersExcludeReadersAndEachOther) {
    // Writers keep two numbers equal and their sum even; readers must never see them differ.
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    ThreadRWLock lock;
    lock.setNumThreads(kThreads);
    int a = 0, b = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (i % 10 == t) {
                    lock.writeLock(t);
                    ++a;
                    lock.readLock(t);
                    if (a != b + 1) {
                        torn.fetch_add(1);
                    }
                    lock.readUnlock(t);
                    ++b;
                    lock.writeUnlock(t);
                } else {
                    lock.readLock(t);
                    lock.readLock(t);
                    if (a != b) {
                        torn.fetch_add(1);
                    }
                    lock.readUnlock(t);
                    lock.readUnlock(t);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, kThreads * (kRounds / 10));
}

TEST(ThreadRWLock, ResizingGivesFreshSlots) {
    ThreadRWLock lock;
    EXPECT_EQ(lock.numThreads(), 0);
    lock.setNumThreads(3);
    lock.readLock(2);
    lock.readUnlock(2);
    lock.setNumThreads(8);
    EXPECT_EQ(lock.numThreads(), 8);
    lock.writeLock(7);
    lock.writeUnlock(7);
    lock.setNumThreads(1); // a single slot: a writer has nobody to wait for
    lock.writeLock(0);
    lock.readLock(0);
    lock.readUnlock(0);
    lock.writeUnlock(0);
}

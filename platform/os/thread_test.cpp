/*
 * Checks threads, thread-local slots, critical sections and the float control bits by having a
 * second thread do something and looking at the result afterwards. Most cases go through
 * runOnThread, which joins before it returns, so the variables a body captures by reference stay
 * alive and its writes are visible to the checks that follow. Cases that need the handle while the
 * thread lives call beginThread and joinThread themselves.
 */
#include "platform/os/thread.h"

#include "platform/os/critical_section.h"
#include "platform/os/float_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

using namespace KovaOS;

namespace {

// Runs body on a new thread and waits for it. The captureless lambda converts to a plain
// ThreadEntry and gets body's address as its argument, which is valid because the join comes
// before the return.
template <typename F>
void runOnThread(F&& body, size_t stackSize = 0) {
    ThreadHandle handle;
    ASSERT_TRUE(beginThread(
        handle, [](void* arg) { (*static_cast<F*>(arg))(); }, &body, stackSize));
    EXPECT_TRUE(handle.valid);
    joinThread(handle);
    EXPECT_FALSE(handle.valid);
}

TEST(Threads, RunTheEntryWithItsArgumentAndTheirOwnId) {
    uint64_t seenId = 0;
    ThreadHandle handle;
    ASSERT_TRUE(beginThread(
        handle, [](void* arg) { *static_cast<uint64_t*>(arg) = currentThreadId(); }, &seenId, 0));
    uint64_t expected = handle.id();
    // The join orders the thread's write to seenId before the read below.
    joinThread(handle);
    EXPECT_EQ(seenId, expected);
    EXPECT_NE(seenId, currentThreadId());
}

TEST(Threads, StackSizeIsHonoured) {
    // One byte is below the system minimum, 256 KiB is an ordinary size, and 8 MiB plus one byte
    // is not a whole number of pages. Rounding may give more than was asked, so the check is only
    // a lower bound.
    for (size_t requested : {size_t(1), size_t(256 * 1024), size_t(8 * 1024 * 1024 + 1)}) {
        size_t actual = 0;
        runOnThread(
            [&] {
                pthread_attr_t attr;
                ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
                pthread_attr_getstacksize(&attr, &actual);
                pthread_attr_destroy(&attr);
            },
            requested);
        EXPECT_GE(actual, requested) << requested;
    }
}

TEST(Threads, NamesAreCutToFifteenCharacters) {
    // The second name has exactly 15 characters and must come back whole; the third keeps its
    // first 15, the trailing space included.
    struct Case {
        const char* given;
        const char* read;
    } cases[] = {
        {"worker", "worker"},
        {"exactly15chars_", "exactly15chars_"},
        {"a name that is far too long", "a name that is "},
    };
    for (const Case& c : cases) {
        char name[32] = {};
        runOnThread([&] {
            setCurrentThreadName(c.given);
            EXPECT_TRUE(getCurrentThreadName(name, sizeof(name)));
        });
        EXPECT_STREQ(name, c.read);
    }
}

TEST(Threads, PriorityAndBoostAreRecordedOnTheHandle) {
    ThreadHandle handle;
    std::atomic<bool> go{false};
    ASSERT_TRUE(beginThread(
        handle,
        [](void* arg) {
            // Keeps the thread running until go is set, so the priority calls act on a live
            // thread.
            while (!static_cast<std::atomic<bool>*>(arg)->load()) {
                std::this_thread::yield();
            }
        },
        &go, 0));
    EXPECT_TRUE(setThreadPriority(handle, THREAD_PRIORITY_IDLE));
    EXPECT_TRUE(setThreadPriorityBoost(handle, true));
    EXPECT_EQ(handle.priority, THREAD_PRIORITY_IDLE);
    EXPECT_TRUE(handle.priorityBoostDisabled);
    go = true;
    joinThread(handle);
    // The join cleared valid, so the same call is now refused.
    EXPECT_FALSE(setThreadPriority(handle, THREAD_PRIORITY_NORMAL));
}

TEST(ThreadLocalStorage, EachThreadSeesItsOwnValue) {
    TlsIndex slot = tlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int mine = 1, theirs = 2;
    EXPECT_EQ(tlsGetValue(slot), nullptr);
    ASSERT_TRUE(tlsSetValue(slot, &mine));
    // Starts out non-null so that the null check below passes only if the thread really read an
    // empty slot.
    void* seenBefore = &mine;
    void* seenAfter = nullptr;
    runOnThread([&] {
        seenBefore = tlsGetValue(slot);
        tlsSetValue(slot, &theirs);
        seenAfter = tlsGetValue(slot);
    });
    EXPECT_EQ(seenBefore, nullptr);
    EXPECT_EQ(seenAfter, &theirs);
    EXPECT_EQ(tlsGetValue(slot), &mine);
    EXPECT_TRUE(tlsFree(slot));
    EXPECT_FALSE(tlsSetValue(TLS_OUT_OF_INDEXES, &mine));
}

TEST(CriticalSections, OwnerReentersOthersWait) {
    CriticalSection section(2000);
    EXPECT_EQ(section.spinCount(), 2000u);
    section.enter();
    section.enter();
    // Starts as true, so a false afterwards shows that tryEnter ran and was refused.
    bool otherGot = true;
    runOnThread([&] { otherGot = section.tryEnter(); });
    EXPECT_FALSE(otherGot);
    // Two enters need two leaves: after this one the section is still held once, and the other
    // thread must still be refused.
    section.leave();
    runOnThread([&] { otherGot = section.tryEnter(); });
    EXPECT_FALSE(otherGot) << "still held once";
    section.leave();
    runOnThread([&] {
        otherGot = section.tryEnter();
        // The thread that got the section has to give it back itself, since ownership belongs to
        // the thread that entered.
        if (otherGot) {
            section.leave();
        }
    });
    EXPECT_TRUE(otherGot);
}

TEST(CriticalSections, ExcludeConcurrentWriters) {
    CriticalSection section(100);
    // A plain long, so updates would be lost if two threads were ever inside together. Three
    // threads of 20000 rounds must give exactly 60000, and the nested scope checks re-entry under
    // contention.
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            CriticalSectionScope hold(section);
            CriticalSectionScope nested(section);
            ++counter;
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
}

#if defined(__x86_64__)
TEST(FloatControl, FlushToZeroBitsFlushDenormals) {
    // volatile keeps the compiler from working out the products in advance, so they are computed
    // at run time under the control bits then in force. The product is about 1e-40, below the
    // smallest normal float of about 1.18e-38.
    volatile float tiny = 1e-38f;
    volatile float half = 0.01f;
    uint32_t bits = 0;
    float product = -1;
    runOnThread([&] {
        // Clears both bits first, so the first product does not depend on the settings the thread
        // started with.
        setFloatControl(getFloatControl() & ~(kFlushToZero | kDenormalsAreZero));
        EXPECT_NE(tiny * half, 0.0f); // a denormal result survives by default
        setFlushToZeroAndDenormalsAreZero();
        bits = getFloatControl();
        product = tiny * half;
    });
    EXPECT_EQ(bits & 0x8040u, 0x8040u);
    EXPECT_EQ(product, 0.0f);
}
#endif

} // namespace

/*
 * Starts a thread twice through beginThreadEx, with an explicit stack size and with the default,
 * and checks what the entry function left behind.
 */
#include "core/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

struct Work {
    std::atomic<int> runs{0};
    int seen = 0;
};

void runWork(void* arg) {
    auto* work = static_cast<Work*>(arg);
    work->seen = 42;
    ++work->runs;
}

} // namespace

TEST(BeginThreadEx, PassesTheArgumentAndAnswersAJoinableHandle) {
    Work work;
    KovaOS::ThreadHandle handle = KUtils::beginThreadEx(&runWork, &work, 256 * 1024);
    ASSERT_TRUE(handle.valid);
    // The join orders the thread's write to the plain int seen before the reads below.
    KovaOS::joinThread(handle);
    EXPECT_EQ(work.runs.load(), 1);
    EXPECT_EQ(work.seen, 42);

    KovaOS::ThreadHandle defaults = KUtils::beginThreadEx(&runWork, &work);
    ASSERT_TRUE(defaults.valid);
    KovaOS::joinThread(defaults);
    EXPECT_EQ(work.runs.load(), 2);
}

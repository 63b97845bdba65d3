/*
 * Exercises the allocator's accounting, its forced failures and its per-thread tags through the
 * public calls, reading the results back through vallocTesting. The figures are process-wide, so
 * tests compare them with a snapshot taken at the start. Tags and memory data are thread-local,
 * and the test that changes tags runs on a thread of its own. The recorder, the
 * default-allocations setting and the tracker are outside what reset() restores, so the tests that
 * change them put them back.
 */
#include "platform/kova/valloc.h"

#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

struct Valloc : ::testing::Test {
    // Runs even when an ASSERT leaves the test early, so a pending failure or misalignment does
    // not reach the next test.
    ~Valloc() override { vallocTesting::reset(); }
};

using vallocTesting::tagAllocations;

TEST_F(Valloc, CountsLiveBlocksAndBytes) {
    const auto before = vallocTesting::figures();
    void* a = vmalloc(100);
    void* b = vcalloc(10, 10);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(b)[99], 0);
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks + 2);
    // At least 200, not exactly: ordinary blocks are counted by malloc_usable_size, which may
    // exceed the 100 bytes requested.
    EXPECT_GE(vallocTesting::figures().liveBytes, before.liveBytes + 200);
    // A resize counts as a release of the old size plus an allocation of the new one, so the
    // number of live blocks stays the same.
    a = vrealloc(a, 5000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks + 2);
    vfree(a);
    vfree(b);
    vfree(nullptr);
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks);
    EXPECT_EQ(vallocTesting::figures().liveBytes, before.liveBytes);
}

TEST_F(Valloc, FailureControls) {
    vallocTesting::failAbove(1000);
    // The limit itself is allowed: the rule is size > 1000, so 1001 fails and 1000 succeeds.
    EXPECT_EQ(vmalloc(1001), nullptr);
    void* ok = vmalloc(1000);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(vrealloc(ok, 2000), nullptr); // the old block stays valid
    vfree(ok);
    vallocTesting::reset();

    vallocTesting::failNext(2);
    EXPECT_EQ(vmalloc(8), nullptr);
    EXPECT_EQ(vmalloc(8), nullptr);
    void* third = vmalloc(8);
    EXPECT_NE(third, nullptr);
    vfree(third);
    // SIZE_MAX / 2 is greater than SIZE_MAX / 4, so vcalloc refuses before it multiplies. failNext
    // is used up by now and plays no part.
    EXPECT_EQ(vcalloc(SIZE_MAX / 2, 4), nullptr); // overflowing product

    // The countdown reads 2, 1, 0 over three requests; the one that reads 0 fails and leaves -1,
    // which is the disabled state, so the fourth succeeds.
    vallocTesting::failAfter(2);
    void* a = vmalloc(8);
    void* b = vmalloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(vmalloc(8), nullptr); // the third, once
    void* c = vmalloc(8);
    EXPECT_NE(c, nullptr);
    vfree(a);
    vfree(b);
    vfree(c);
}

TEST_F(Valloc, MisalignedBlocksAreUsableAndFreed) {
    const auto before = vallocTesting::figures().liveBlocks;
    vallocTesting::setMisalignment(125);
    auto* p = static_cast<unsigned char*>(vmalloc(300));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 125u);
    std::memset(p, 1, 300);
    // The control is still on, so the new block is misaligned too. The smaller size, 300 bytes, is
    // copied, which makes index 299 the last byte carried over.
    p = static_cast<unsigned char*>(vrealloc(p, 600));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[299], 1);
    // Switching the control off first shows that vfree finds the block by its table entry and not
    // by the current setting.
    vallocTesting::reset();
    vfree(p);
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before);
}

TEST_F(Valloc, InstalledMemoryDataCarriesTheTag) {
    std::thread worker([] {
        struct Record {
            int payload;
        } record{};
        // The allocator keeps a pointer to this word and writes tags through it, so it must
        // outlive the installation.
        uint64_t installedTag = 41;
        uint64_t tag = 0;
        vallocInitializeForCurrentThread();
        vallocPushTag(5, 0, 0);
        vallocSetMemoryDataForCurrentThread(&record, &installedTag);
        EXPECT_EQ(vallocGetMemoryDataForCurrentThread(), &record);
        vallocGetTag(&tag);
        EXPECT_EQ(tag, 41u);

        const int64_t before = tagAllocations(41);
        vfree(vmalloc(16));
        EXPECT_EQ(tagAllocations(41), before + 1);

        vallocPushTag(9, 0, 0); // a scope opened while installed writes the installed word
        EXPECT_EQ(installedTag, 9u);
        vallocPopTag(9);
        EXPECT_EQ(installedTag, 41u);

        // This has to come before the pop of tag 5. Both words share one stack of saved tags, and
        // a pop writes to whichever word is current, so popping first would put 0 in installedTag
        // and leave the thread's own tag at 5.
        vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
        EXPECT_EQ(vallocGetMemoryDataForCurrentThread(), nullptr);
        vallocGetTag(&tag);
        EXPECT_EQ(tag, 5u); // the thread's own tag again
        vallocPopTag(5);
        vallocTerminateForCurrentThread();
    });
    worker.join();
}

TEST_F(Valloc, RecordsThePerThreadCalls) {
    struct Log {
        std::vector<vallocTesting::ThreadCall> calls;
    } log;
    log.calls.reserve(16);
    vallocTesting::setThreadCallRecorder(
        [](vallocTesting::ThreadCall call, const void*, void* user) {
            static_cast<Log*>(user)->calls.push_back(call);
        },
        &log);
    int record = 0;
    uint64_t word = 0;
    vallocInitializeForCurrentThread();
    vallocSetMemoryDataForCurrentThread(&record, &word);
    vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
    vallocTerminateForCurrentThread();
    // The recorder holds a pointer to the local log, so it is removed before log goes out of
    // scope.
    vallocTesting::setThreadCallRecorder(nullptr, nullptr);
    using C = vallocTesting::ThreadCall;
    EXPECT_EQ(log.calls, (std::vector<C>{C::Initialize, C::SetData, C::ClearData, C::Terminate}));
}

TEST_F(Valloc, DefaultAllocationsSettingRoundTrips) {
    const int saved = vallocGetDefaultAllocationsEnable();
    vallocSetDefaultAllocations(0);
    EXPECT_EQ(vallocGetDefaultAllocationsEnable(), 0);
    vallocSetDefaultAllocations(saved);
    EXPECT_EQ(vallocGetDefaultAllocationsEnable(), saved);
}

TEST_F(Valloc, GlobalTrackerCanBeReplacedAndRestored) {
    MemoryTracker* builtin = getGlobalMemoryTracker();
    ASSERT_NE(builtin, nullptr);
    EXPECT_EQ(builtin, vallocTesting::builtinTracker());
    const int providers = vallocTesting::builtinTrackerFigures().providers;
    builtin->addTagDataProvider(nullptr);
    EXPECT_EQ(vallocTesting::builtinTrackerFigures().providers, providers + 1);
    builtin->removeTagDataProvider(nullptr);

    vallocTesting::setGlobalMemoryTracker(nullptr);
    EXPECT_EQ(getGlobalMemoryTracker(), nullptr);
    // The fixture's reset() does not touch the tracker; without this line later tests would get
    // null.
    vallocTesting::setGlobalMemoryTracker(vallocTesting::builtinTracker());
    EXPECT_EQ(getGlobalMemoryTracker(), builtin);
}

} // namespace

/*
 * Checks shared arrays through what can be counted from outside: live allocator blocks, share
 * counts, destructor calls and release callbacks. Leak checks read the live block count first, let
 * the arrays go out of scope in an inner block, then expect the same count again. For outside
 * memory, a control block on the stack logs its releases instead of freeing itself, so it can
 * still be inspected after the last reference is gone. The final test repeats copying and
 * assignment on several threads at once.
 */
#include "core/ptr_array.h"

#include "core/char_string.h"
#include "core/exception_msg.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace KUtils;

namespace {

int64_t liveBlocks() {
    return vallocTesting::figures().liveBlocks;
}

// Records the order in which elements are destroyed.
std::vector<int>* gDestroyed = nullptr;
// Elements still at id -1 go unrecorded, as does everything while gDestroyed is null.
struct Tracked {
    int id = -1;
    ~Tracked() {
        if (gDestroyed && id >= 0) {
            gDestroyed->push_back(id);
        }
    }
};

struct ReleaseLog {
    void* data = nullptr;
    size_t bytes = 0;
    int dataCalls = 0;
    int selfCalls = 0;
};

void logDataRelease(void* data, size_t bytes, void* user) {
    auto* log = static_cast<ReleaseLog*>(user);
    log->data = data;
    log->bytes = bytes;
    ++log->dataCalls;
}

// A mode-2 block that lives on the stack; its own release only counts.
struct StackBlock {
    // Must stay the first member: releaseSelf casts the address of block back to the enclosing
    // StackBlock.
    ForeignArrayBlock block;
    ReleaseLog log;
    static void releaseSelf(ForeignArrayBlock* b) {
        reinterpret_cast<StackBlock*>(b)->log.selfCalls++;
    }
    explicit StackBlock(bool withCallback) {
        block.releaseSelf = &StackBlock::releaseSelf;
        // This is the one reference that adopt takes over without adding to the count.
        block.refCount = 1;
        block.releaseData = withCallback ? &logDataRelease : nullptr;
        block.user = &log;
    }
};

} // namespace

TEST(PtrArray, MakeHoldsOneReferenceAndFreesEverythingAtTheLast) {
    const int64_t before = liveBlocks();
    {
        auto array = PtrArray<int>::make(10);
        EXPECT_EQ(array.count(), 10);
        EXPECT_EQ(array.mode(), 1);
        EXPECT_EQ(array.shareCount(), 1);
        for (int i = 0; i < 10; ++i) {
            // make constructs elements with T(), so ints start at 0 rather than holding raw heap
            // contents.
            EXPECT_EQ(array[i], 0);
            array[i] = i;
        }
        PtrArray<int> copy(array);
        PtrArray<int> assigned;
        assigned = copy;
        EXPECT_EQ(array.shareCount(), 3);
        EXPECT_EQ(assigned.data(), array.data());
        array.release();
        EXPECT_EQ(array.data(), nullptr);
        EXPECT_EQ(array.holder(), nullptr);
        EXPECT_EQ(array.count(), 0);
        EXPECT_EQ(array.mode(), 0);
        EXPECT_EQ(copy.shareCount(), 2);
        EXPECT_EQ(copy[9], 9);
        // The assignment takes a temporary copy first, so the count goes 2, 3, 2 and never reaches
        // 0 on the way.
        copy = copy; // self-assignment keeps the count
        EXPECT_EQ(copy.shareCount(), 2);
    }
    EXPECT_EQ(liveBlocks(), before);
}

TEST(PtrArray, ElementsAreDestroyedLastFirstWithTheLastReference) {
    std::vector<int> destroyed;
    gDestroyed = &destroyed;
    {
        auto array = PtrArray<Tracked>::make(4);
        for (int i = 0; i < 4; ++i) {
            array[i].id = i;
        }
        PtrArray<Tracked> copy = array;
        array.release();
        EXPECT_TRUE(destroyed.empty());
        EXPECT_EQ(copy[3].id, 3);
    }
    // Cleared only after the scope has destroyed the last array, and before the vector it points
    // to goes away.
    gDestroyed = nullptr;
    EXPECT_EQ(destroyed, (std::vector<int>{3, 2, 1, 0}));
}

TEST(PtrArray, StringElementsAreReleased) {
    const int64_t before = liveBlocks();
    CharString kept("kept");
    {
        auto array = PtrArray<CharString>::make(3);
        array[0] = kept;
        array[2] = kept;
        // One for kept itself plus elements 0 and 2; element 1 stays empty.
        EXPECT_EQ(kept.shareCount(), 3);
        PtrArray<CharString> moved(std::move(array));
        EXPECT_EQ(array.holder(), nullptr);
        // Moving hands over the control block and leaves the elements alone, so their counts don't
        // change.
        EXPECT_EQ(kept.shareCount(), 3);
    }
    EXPECT_EQ(kept.shareCount(), 1);
    // kept was created after the first reading, so it has to let go before the two figures can
    // match.
    kept.release();
    EXPECT_EQ(liveBlocks(), before);
}

TEST(PtrArray, RefusedDataBlockGivesAnEmptyArray) {
    const int64_t before = liveBlocks();
    // 1000 ints need 4000 bytes and are refused, while the small control block still fits under
    // the limit.
    vallocTesting::failAbove(1000);
    {
        auto array = PtrArray<int>::make(1000);
        EXPECT_EQ(array.count(), 0);
        EXPECT_EQ(array.data(), nullptr);
        // The mode stays 1 because the control block exists; release later frees it and skips the
        // null data.
        EXPECT_EQ(array.mode(), 1);
    }
    // The first allocation in make is the control block, and without it make throws instead of
    // returning an empty array.
    vallocTesting::failNext(1);
    EXPECT_THROW(PtrArray<int>::make(4), ExceptionMsg);
    vallocTesting::reset();
    EXPECT_EQ(liveBlocks(), before);
}

TEST(PtrArray, ForeignMemoryRelease) {
    struct Case {
        const char* name;
        bool withCallback;
    };
    for (const Case c : {Case{"with callback", true}, Case{"without callback", false}}) {
        float outside[5] = {};
        StackBlock block(c.withCallback);
        {
            auto array = PtrArray<float>::adopt(outside, 5, &block.block);
            PtrArray<float> copy = array;
            EXPECT_EQ(block.block.refCount.load(), 2);
            array.release();
            EXPECT_EQ(block.log.selfCalls, 0) << c.name;
            EXPECT_EQ(copy.mode(), 2);
        }
        // The block's own release runs with or without a data callback.
        EXPECT_EQ(block.log.selfCalls, 1) << c.name;
        EXPECT_EQ(block.log.dataCalls, c.withCallback ? 1 : 0) << c.name;
        if (c.withCallback) {
            EXPECT_EQ(block.log.data, outside);
            EXPECT_EQ(block.log.bytes, 5 * sizeof(float));
        }
    }
}

TEST(PtrArray, WrapMakesItsOwnBlock) {
    const int64_t before = liveBlocks();
    ReleaseLog log;
    struct Vec3 {
        float x, y, z;
    };
    Vec3 outside[7] = {};
    {
        auto array = PtrArray<Vec3>::wrap(outside, 7, &logDataRelease, &log);
        auto second = array;
        EXPECT_EQ(second.shareCount(), 2);
    }
    EXPECT_EQ(log.dataCalls, 1);
    // Three floats make 12 bytes, so the callback gets 7 * 12 = 84.
    EXPECT_EQ(log.bytes, 7 * 12u);
    EXPECT_EQ(liveBlocks(), before);
}

TEST(RefHandle, SizeIsAByteCountAndOtherKindsDropNothing) {
    unsigned char buffer[64];
    StackBlock block(true);
    {
        RefHandle handle = RefHandle::adopt(buffer, 64, &block.block);
        EXPECT_EQ(handle.byteSize(), 64u);
    }
    EXPECT_EQ(block.log.bytes, 64u);
    EXPECT_EQ(block.log.selfCalls, 1);

    StackBlock untouched(true);
    {
        // With mode 3 neither copying nor releasing touches the block, so its count stays at 1,
        // yet release still zeroes the handle's fields.
        RefHandle handle(buffer, &untouched.block, 64, 3);
        RefHandle copy = handle;
        handle.release();
        EXPECT_EQ(handle.holder(), nullptr);
        EXPECT_EQ(handle.count(), 0);
        EXPECT_EQ(handle.mode(), 0);
    }
    EXPECT_EQ(untouched.block.refCount.load(), 1);
    EXPECT_EQ(untouched.log.selfCalls, 0);
    EXPECT_EQ(untouched.log.dataCalls, 0);

    const int64_t before = liveBlocks();
    {
        RefHandle bytes = RefHandle::make(300);
        EXPECT_EQ(bytes.byteSize(), 300u);
    }
    EXPECT_EQ(liveBlocks(), before);
}

TEST(PtrArray, CountsAreAtomicAcrossThreads) {
    const int64_t before = liveBlocks();
    {
        auto array = PtrArray<int>::make(16);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The threads share array by reference and only copy from it; its own reference keeps
            // the count from reaching 0 meanwhile.
            threads.emplace_back([&array] {
                for (int i = 0; i < 20000; ++i) {
                    PtrArray<int> copy(array);
                    PtrArray<int> other;
                    other = copy;
                }
            });
        }
        // Joining comes before the count is read and before array is destroyed, as the threads
        // still use it until then.
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(array.shareCount(), 1);
    }
    EXPECT_EQ(liveBlocks(), before);
}

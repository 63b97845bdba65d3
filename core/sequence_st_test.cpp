/*
 * Checks how SequenceST hands out elements from linked blocks, reuses recycled blocks and accounts
 * for their bytes. The tests compare block capacities and the byte counter with figures worked out
 * by hand, and use allocation figures from vallocTesting to confirm that reuse takes no new memory
 * and that freeing returns it. Small element types make destruction visible, and one allocator
 * that returns null reaches the failure path.
 */
#include "core/sequence_st.h"

#include "core/char_string.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace KUtils;

namespace {

// With 8-byte pointers there are 4 bytes of padding after count and 4 at the end, which makes 24.
// The byte counter works with sizeof, so padding counts.
struct Record24 {
    int32_t count;
    void* handle;
    int32_t inUse;
};
static_assert(sizeof(Record24) == 24);

// Expected counter share of one block: 10 elements of 8 bytes give 112.
constexpr int64_t blockBytes(int n, size_t size) {
    return int64_t(n) * int64_t(size) + 32;
}

std::vector<int>* gClosed = nullptr;
// Logs its id on destruction, but only while gClosed is set and the id is not 0, so untouched
// elements leave no trace.
struct Handle {
    int id = 0;
    ~Handle() {
        if (gClosed && id) {
            gClosed->push_back(id);
        }
    }
};

// An allocator that cannot give buffers.
template <class T>
struct NullAllocator {
    using Element = T;
    using CounterType = IntCounter;
    // Returns null instead of throwing, so that makeBlock reaches its own null check.
    static T* allocateElements(int) { return nullptr; }
    static void freeElements(T* elements) noexcept { delete[] elements; }
};

} // namespace

TEST(SequenceST, BlocksAndTheByteCounter) {
    struct Step {
        int n;
        int blockCapacity; // capacity of the block the elements came from
        int64_t bytes;     // counter afterwards
    };
    // With 8-byte pointers the counter goes 112, 112, 224, 456, 568. The last step needs a new
    // block because the 25-element block was made to measure and is already full.
    const Step steps[] = {
        {1, 10, blockBytes(10, 8)},
        {9, 10, blockBytes(10, 8)},                          // fills the block
        {1, 10, 2 * blockBytes(10, 8)},                      // a new block
        {25, 25, 2 * blockBytes(10, 8) + blockBytes(25, 8)}, // more than the granularity: exactly n
        {10, 10, 3 * blockBytes(10, 8) + blockBytes(25, 8)},
    };
    SequenceST<void*, 10> sequence;
    int total = 0;
    for (const Step& s : steps) {
        void** elements = sequence.allocate(s.n);
        total += s.n;
        auto* block = sequence.currentBlock();
        EXPECT_EQ(block->capacity, s.blockCapacity) << "n " << s.n;
        EXPECT_EQ(elements + s.n, block->elements + block->used);
        EXPECT_EQ(sequence.memoryBytes(), s.bytes) << "n " << s.n;
        EXPECT_EQ(sequence.total(), total);
        for (int i = 0; i < s.n; ++i) {
            EXPECT_EQ(elements[i], nullptr); // a new block's elements are cleared
        }
    }
}

TEST(SequenceST, ElementsNeverMove) {
    SequenceST<Record24, 100> sequence;
    std::vector<Record24*> handedOut;
    for (int i = 0; i < 1000; ++i) {
        // Runs of 1, 2 and 3 do not fill a block of 100 evenly: after 99 elements a run of 3 no
        // longer fits, so it starts a new block and one element stays unused.
        Record24* r = sequence.allocate(1 + i % 3);
        EXPECT_EQ(r->count, 0);
        EXPECT_EQ(r->handle, nullptr);
        r->count = i;
        handedOut.push_back(r);
    }
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(handedOut[i]->count, i);
    }
    int64_t expected = 0;
    // Sums capacity, not used, since unused tails are counted too. Nothing was recycled, so this
    // chain holds every block.
    for (auto* b = sequence.firstBlock(); b; b = b->next) {
        expected += blockBytes(b->capacity, sizeof(Record24));
        if (b->next) {
            EXPECT_EQ(b->next->previous, b);
        }
    }
    EXPECT_EQ(sequence.memoryBytes(), expected);
}

TEST(SequenceST, RecycledBlocksAreReusedWithoutNewMemory) {
    SequenceST<int, 10> sequence;
    sequence.allocate(10);
    sequence.allocate(10);
    sequence.allocate(30);
    const int64_t bytes = sequence.memoryBytes();
    // Each block is pushed to the front of the spare chain, so the order becomes 30, 10, 10.
    sequence.recycleBlocks();
    EXPECT_EQ(sequence.total(), 0);
    EXPECT_EQ(sequence.firstBlock(), nullptr);

    const int64_t allocations = vallocTesting::figures().totalAllocations;
    sequence.allocate(25); // only the 30-block has room for 25
    EXPECT_EQ(sequence.currentBlock()->capacity, 30);
    // 25 + 5 fills the block exactly, so it stays current; the next request has to go to the spare
    // chain.
    sequence.allocate(5);
    EXPECT_EQ(sequence.currentBlock()->capacity, 30);
    sequence.allocate(8); // a spare 10-block
    EXPECT_EQ(sequence.currentBlock()->capacity, 10);
    EXPECT_EQ(vallocTesting::figures().totalAllocations, allocations);
    EXPECT_EQ(sequence.memoryBytes(), bytes);
    EXPECT_EQ(sequence.total(), 38);
}

TEST(SequenceST, FreeingReturnsEveryByte) {
    const int64_t before = vallocTesting::figures().liveBlocks;
    {
        SequenceST<CharString, 4> strings;
        CharString shared("s");
        for (int i = 0; i < 10; ++i) {
            strings.allocate(1)[0] = shared;
        }
        EXPECT_EQ(shared.shareCount(), 11);
        // Recycling resets the used counts but destroys nothing, so all ten strings still share
        // the text.
        strings.recycleBlocks();
        // Moves one of the three blocks back into use, so that freeAll has to free both a used
        // chain and a spare chain.
        strings.allocate(2);
        strings.freeAll();
        EXPECT_EQ(strings.memoryBytes(), 0);
        EXPECT_EQ(shared.shareCount(), 1);
    }
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before);
}

TEST(SequenceST, FreeBlockListOfANullChainLeavesTheCounter) {
    IntCounter counter;
    counter.add(123);
    SequenceDetail::freeBlockList<int>(nullptr, &counter);
    EXPECT_EQ(counter.value(), 123);
}

TEST(SequenceST, FreedBlockDestroysItsElementsLastFirst) {
    std::vector<int> closed;
    gClosed = &closed;
    {
        SequenceST<Handle, 4> handles;
        Handle* h = handles.allocate(4);
        h[0].id = 1;
        h[2].id = 3;
        h[3].id = 4;
    }
    // Cleared before closed goes out of scope, so that no later Handle writes through a dangling
    // pointer.
    gClosed = nullptr;
    EXPECT_EQ(closed, (std::vector<int>{4, 3, 1}));
}

TEST(SequenceST, FailedBlockLeavesTheSequenceAsItWas) {
    SequenceST<int, 10> sequence;
    sequence.allocate(10);
    const int64_t bytes = sequence.memoryBytes();
    vallocTesting::failAbove(1000);
    // makeBlock adds to the counter only once the buffer exists, and allocate links the block and
    // raises the total after that, so a throw leaves all three as they were.
    EXPECT_THROW(sequence.allocate(1000), ExceptionMsg);
    vallocTesting::reset();
    EXPECT_EQ(sequence.memoryBytes(), bytes);
    EXPECT_EQ(sequence.total(), 10);

    SequenceST<int, 10, 0, NullAllocator<int>> broken;
    try {
        broken.allocate(1);
        FAIL() << "no exception";
    } catch (const ExceptionMsg& e) {
        EXPECT_STREQ(e.getMessage(), "[SequenceDetail::Block] Could not allocate memory");
    }
    EXPECT_EQ(broken.memoryBytes(), 0);
}

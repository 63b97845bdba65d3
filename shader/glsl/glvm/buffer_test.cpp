/*
 * Tests buffers from a pool and from the heap, watching counts, bytes and whether memory is given
 * back. Each test gets a fresh counting heap and pool, and TearDown checks the pool's structure
 * and that no heap allocation is left, so tests must release the views they count. Destinations
 * are often filled with made-up pointers, which works because the operations overwrite a
 * destination without reading through it.
 */
#include "shader/glsl/glvm/buffer.h"

#include "shader/glsl/glvm/testing/counting_heap.h"
#include "shader/glsl/glvm/testing/pool_check.h"

#include <gtest/gtest.h>

#include <cstring>

namespace glvm_detail {
namespace {

using testing::CountingHeap;
using testing::walkPool;

// Each byte is its position plus one, so a single byte tells which offset a view starts at.
const unsigned char kBytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

class SharedBuffers : public ::testing::Test {
protected:
    void TearDown() override {
        // The walk needs a living pool, so it comes before poolDestroy. Buffers left in the pool
        // vanish with it and do not show in heap.live(), which is why tests check usedBlocks()
        // themselves.
        const auto walk = walkPool(pool);
        EXPECT_EQ(walk.error, "");
        poolDestroy(pool);
        EXPECT_EQ(heap.live(), 0);
    }
    size_t usedBlocks() { return walkPool(pool).usedBlocks; }

    // Declared before the pool, so it is constructed first and counts the pool's own allocation.
    CountingHeap heap;
    SlotPool* pool = poolCreate(0, 4096);
};

TEST_F(SharedBuffers, CreateZeroFillsThenCopiesTheSource) {
    // Runs the same checks for both kinds of owner. The cast gives both list elements one type,
    // which the loop needs.
    for (SlotPool* owner : {pool, static_cast<SlotPool*>(nullptr)}) {
        BufferView zero{}, data{};
        ASSERT_EQ(createBuffer(&zero, 8, nullptr, owner), 1);
        ASSERT_EQ(createBuffer(&data, 12, kBytes, owner), 1);
        EXPECT_EQ(zero.length, 8u);
        EXPECT_EQ(zero.offset, 0u);
        EXPECT_EQ(bufferRefCount(&zero), 1u);
        EXPECT_EQ(bufferPool(&zero), owner);
        EXPECT_EQ(std::memcmp(zero.data, "\0\0\0\0\0\0\0\0", 8), 0);
        EXPECT_EQ(std::memcmp(data.data, kBytes, 12), 0);
        releaseView(&zero);
        releaseView(&data);
        EXPECT_EQ(zero.data, nullptr);
    }
    EXPECT_EQ(usedBlocks(), 0u);
}

TEST_F(SharedBuffers, CreateRefusesNoViewNoLengthAndFailedAllocations) {
    EXPECT_EQ(createBuffer(static_cast<BufferView*>(nullptr), 4, nullptr, pool), 0);
    // A pointer that must not be followed. It only shows that a refused call empties the view.
    BufferView v{reinterpret_cast<unsigned char*>(1), 4, 4};
    EXPECT_EQ(createBuffer(&v, 0, nullptr, pool), 0);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.length, 0u);
    v.data = reinterpret_cast<unsigned char*>(1);
    // Makes the heap allocation fail, and the null pool below sends the request there.
    heap.failAt(0);
    EXPECT_EQ(createBuffer(&v, 4, kBytes, nullptr), 0);
    EXPECT_EQ(v.data, nullptr);
    SlotPool* fixed = poolCreate(kPoolFixed, 32);
    // With its header the request is 76 bytes, more than this pool of 32 can give.
    EXPECT_EQ(createBuffer(&v, 64, kBytes, fixed), 0);
    poolDestroy(fixed);
}

TEST_F(SharedBuffers, CloneCopiesFromTheSourcesPool) {
    BufferView a{}, b{};
    ASSERT_EQ(createBuffer(&a, 12, kBytes, pool), 1);
    ASSERT_EQ(cloneBuffer(&b, &a), 1);
    EXPECT_NE(b.data, a.data);
    EXPECT_EQ(bufferPool(&b), pool);
    EXPECT_EQ(std::memcmp(b.data, kBytes, 12), 0);
    EXPECT_EQ(bufferRefCount(&a), 1u);
    EXPECT_EQ(bufferRefCount(&b), 1u);
    // A clone of a slice copies the slice's bytes only, into a buffer of its own.
    BufferView s{}, c{};
    // Shares the buffer of a and raises its count to 2, so both are released at the end.
    ASSERT_EQ(sliceView(&s, &a, 4, 8), 1);
    ASSERT_EQ(cloneBuffer(&c, &s), 1);
    EXPECT_EQ(c.length, 4u);
    EXPECT_EQ(c.offset, 0u);
    EXPECT_EQ(std::memcmp(c.data, kBytes + 8, 4), 0);
    // The same view: nothing done.
    const BufferView before = b;
    EXPECT_EQ(cloneBuffer(&b, &b), 1);
    EXPECT_EQ(b.data, before.data);
    EXPECT_EQ(bufferRefCount(&b), 1u);
    // An empty source clears the destination (without releasing what it held).
    releaseView(&c);
    BufferView empty{}, dest{reinterpret_cast<unsigned char*>(1), 4, 0};
    EXPECT_EQ(cloneBuffer(&dest, &empty), 0);
    EXPECT_EQ(dest.data, nullptr);
    EXPECT_EQ(cloneBuffer(&dest, nullptr), 0);
    for (BufferView* v : {&a, &b, &s}) {
        releaseView(v);
    }
    EXPECT_EQ(usedBlocks(), 0u);
}

TEST_F(SharedBuffers, RetainAndReleaseCountViews) {
    BufferView a{}, b{}, c{};
    ASSERT_EQ(createBuffer(&a, 8, nullptr, pool), 1);
    ASSERT_EQ(retainView(&b, &a), 1);
    // Retaining through b reaches the same header as a, so the count is 3 for all of them.
    ASSERT_EQ(retainView(&c, &b), 1);
    EXPECT_EQ(bufferRefCount(&a), 3u);
    EXPECT_EQ(b.data, a.data);
    releaseView(&a);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(bufferRefCount(&b), 2u);
    releaseView(&b);
    // Two of the three views are gone, yet the block stays in use until c lets go.
    EXPECT_EQ(usedBlocks(), 1u);
    releaseView(&c);
    EXPECT_EQ(usedBlocks(), 0u);
    releaseView(&c); // empty: nothing
    EXPECT_EQ(retainView(&b, &c), 0);
    EXPECT_EQ(b.data, nullptr);
}

TEST_F(SharedBuffers, TheLastReleaseOfAHeapBufferReturnsIt) {
    BufferView a{}, b{};
    ASSERT_EQ(createBuffer(&a, 100, nullptr, nullptr), 1);
    retainView(&b, &a);
    EXPECT_EQ(heap.live(), 2); // the pool and the buffer
    // Lowers the count from 2 to 1, so nothing returns to the heap yet.
    releaseView(&a);
    EXPECT_EQ(heap.live(), 2);
    releaseView(&b);
    EXPECT_EQ(heap.live(), 1);
}

TEST_F(SharedBuffers, SlicesRaiseTheCountOrClearTheDestination) {
    BufferView a{};
    ASSERT_EQ(createBuffer(&a, 12, kBytes, pool), 1);
    // The first three fit, the whole buffer and its tail included. Then come no length, 4 + 9 = 13
    // past the end of 12, and 13 bytes. The sums of the last two would wrap to 0 in 32 bits.
    const struct {
        uint32_t length, offset;
        int ok;
    } cases[] = {{4, 0, 1}, {12, 0, 1}, {4, 8, 1},           {0, 0, 0},
                 {4, 9, 0}, {13, 0, 0}, {1, 0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 1, 0}};
    for (const auto& c : cases) {
        BufferView s{reinterpret_cast<unsigned char*>(1), 1, 1};
        EXPECT_EQ(sliceView(&s, &a, c.length, c.offset), c.ok) << c.length << " at " << c.offset;
        if (c.ok) {
            EXPECT_EQ(s.data, a.data + c.offset);
            EXPECT_EQ(s.length, c.length);
            EXPECT_EQ(s.offset, c.offset);
            EXPECT_EQ(bufferRefCount(&a), 2u);
            // Brings the count back to 1, which the next case relies on.
            releaseView(&s);
        } else {
            EXPECT_EQ(s.data, nullptr);
            EXPECT_EQ(bufferRefCount(&a), 1u);
        }
    }
    // A slice of a slice: offsets add up, and its release finds the buffer's header.
    BufferView s1{}, s2{};
    ASSERT_EQ(sliceView(&s1, &a, 8, 4), 1);
    // Starts at 4 + 2 = 6 in the buffer, where the byte is 7.
    ASSERT_EQ(sliceView(&s2, &s1, 4, 2), 1);
    EXPECT_EQ(s2.offset, 6u);
    EXPECT_EQ(s2.data[0], 7);
    // The original view goes first, so the slices alone keep the buffer alive.
    releaseView(&a);
    releaseView(&s1);
    EXPECT_EQ(bufferRefCount(&s2), 1u);
    releaseView(&s2);
    EXPECT_EQ(usedBlocks(), 0u);
}

TEST_F(SharedBuffers, EqualityIsIdentityThenLengthAndBytes) {
    BufferView a{}, b{}, c{}, d{}, empty{};
    createBuffer(&a, 8, kBytes, pool);
    createBuffer(&b, 8, kBytes, pool);
    // Same length as a but shifted by one byte, while d starts with the same bytes and is longer.
    createBuffer(&c, 8, kBytes + 1, pool);
    createBuffer(&d, 12, kBytes, pool);
    // A plain struct copy that does not raise the count, so it is left out of the releases below.
    BufferView alias = a;
    alias.length = 4; // the same data pointer: equal without looking at lengths
    const struct {
        const BufferView *x, *y;
        int equal;
    } cases[] = {{&a, &a, 1}, {&a, &alias, 1}, {&a, &b, 1},         {&a, &c, 0},
                 {&a, &d, 0}, {&a, &empty, 0}, {&empty, &empty, 0}, {nullptr, &a, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(equalBuffers(c.x, c.y), c.equal);
    }
    for (BufferView* v : {&a, &b, &c, &d}) {
        releaseView(v);
    }
}

TEST_F(SharedBuffers, CopyAndZeroWriteTheViewsBytesOnly) {
    BufferView a{}, s{}, empty{};
    createBuffer(&a, 12, kBytes, pool);
    sliceView(&s, &a, 4, 4);
    zeroBuffer(&s);
    const unsigned char zeroed[12] = {1, 2, 3, 4, 0, 0, 0, 0, 9, 10, 11, 12};
    EXPECT_EQ(std::memcmp(a.data, zeroed, 12), 0);
    // The source has more bytes than the view's four, so 0xEE must not land on the 9 that follows.
    copyIntoBuffer(&s, "\xAA\xBB\xCC\xDD\xEE");
    const unsigned char copied[12] = {1, 2, 3, 4, 0xAA, 0xBB, 0xCC, 0xDD, 9, 10, 11, 12};
    EXPECT_EQ(std::memcmp(a.data, copied, 12), 0);
    zeroBuffer(&empty);
    copyIntoBuffer(&empty, kBytes);
    releaseView(&s);
    releaseView(&a);
}

TEST_F(SharedBuffers, SlotsHoldViewsInTheirFirstLanes) {
    // Zeroed slots have null buffers and so count as empty views.
    Slot slots[3] = {};
    ASSERT_EQ(createBuffer(&slots[0], 12, kBytes, pool), 1);
    EXPECT_EQ(slots[0].lanes[0], 12u);
    EXPECT_EQ(slots[0].lanes[1], 0u);
    ASSERT_EQ(sliceView(&slots[1], &slots[0], 4, 8), 1);
    EXPECT_EQ(slots[1].buffer, slots[0].buffer + 8);
    EXPECT_EQ(slots[1].lanes[0], 4u);
    EXPECT_EQ(slots[1].lanes[1], 8u);
    ASSERT_EQ(retainView(&slots[2], &slots[1]), 1);
    EXPECT_EQ(bufferRefCount(&slots[0]), 3u);
    EXPECT_EQ(equalBuffers(&slots[1], &slots[2]), 1);
    // Cloning a slot onto itself changes nothing, so the release that follows takes the shared
    // count from 3 to 2 and frees the slot for a real clone.
    ASSERT_EQ(cloneBuffer(&slots[2], &slots[2]), 1);
    releaseView(&slots[2]);
    ASSERT_EQ(cloneBuffer(&slots[2], &slots[1]), 1);
    EXPECT_NE(slots[2].buffer, slots[1].buffer);
    EXPECT_EQ(equalBuffers(&slots[1], &slots[2]), 1);
    // The first two slots share one buffer and the third owns its clone, so both blocks are
    // returned by the end.
    for (Slot& s : slots) {
        releaseView(&s);
        EXPECT_EQ(s.buffer, nullptr); // an inline value again
    }
    EXPECT_EQ(usedBlocks(), 0u);
}

} // namespace
} // namespace glvm_detail

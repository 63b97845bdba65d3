/*
 * Pins the bit order within bytes, the handling of indexes past the count, and that copies do not
 * share storage.
 */
#include "core/bit_array.h"

#include <gtest/gtest.h>

namespace {

using KUtils::BitArray;

TEST(BitArray, LayoutAndCopies) {
    BitArray a(11);
    a.set(0);
    a.set(9);
    a.set(11); // past the count: ignored
    ASSERT_EQ(a.byteCount(), 2u);
    EXPECT_EQ(a.bytes()[0], 0x01);
    EXPECT_EQ(a.bytes()[1], 0x02);
    EXPECT_TRUE(a.get(9));
    EXPECT_FALSE(a.get(11));
    BitArray b = a;
    b.set(9, false);
    EXPECT_TRUE(a.get(9));
    EXPECT_FALSE(b.get(9));
    BitArray ones(10, true);
    EXPECT_EQ(ones.bytes()[1], 0x03);
    // Shrinking masks the last byte, 0xFF to 0x0F, so no stale bits remain.
    ones.resize(4);
    EXPECT_EQ(ones.bytes()[0], 0x0F);
    ones.resize(6, false);
    EXPECT_FALSE(ones.get(5));
    EXPECT_TRUE(ones.get(3));
}

} // namespace

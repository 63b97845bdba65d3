/*
 * Checks how text records are set up, refused a buffer and destroyed, using the allocator's test
 * hooks, and how scanText counts converted fields.
 */
#include "core/char_string_data.h"

#include "core/text_scan.h"
#include "platform/kova/valloc.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

using namespace KUtils;

TEST(CharStringData, InitBindsTheCoreAllocator) {
    CharStringData record;
    CharStringData::init(&record, 16);
    EXPECT_EQ(record.reallocFunction, &vrealloc);
    EXPECT_EQ(record.freeFunction, &vfree);
    EXPECT_EQ(record.refCount, 1);
    ASSERT_NE(record.text, nullptr);
    EXPECT_EQ(record.text[0], 0);
    // The record is on the stack, so only its buffer is freed; destroy would free the record too.
    record.freeFunction(record.text);
}

TEST(CharStringData, ZeroOrNegativeLengthLeavesNoBuffer) {
    for (int n : {0, -5}) {
        CharStringData record(n);
        EXPECT_EQ(record.refCount, 1);
        EXPECT_EQ(record.text, nullptr);
    }
}

TEST(CharStringData, RefusedBufferStaysNull) {
    // The constructor's single request is for the buffer, so that is the one refused.
    vallocTesting::failNext(1);
    CharStringData record(32);
    vallocTesting::reset();
    EXPECT_EQ(record.refCount, 1);
    EXPECT_EQ(record.text, nullptr);
}

TEST(CharStringData, CreateAndDestroyBalanceTheHeap) {
    const auto before = vallocTesting::figures().liveBlocks;
    CharStringData* record = CharStringData::create(64);
    // One block for the record and one for its text.
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before + 2);
    ASSERT_TRUE(record->resize(4096));
    record->destroy();
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before);
}

TEST(ScanText, CountsConvertedFields) {
    int a = 0;
    float b = 0;
    char word[8] = {};
    // At most seven characters and the terminator fill word's eight bytes exactly.
    EXPECT_EQ(scanText("12 2.5 abc", "%d %f %7s", &a, &b, word), 3);
    EXPECT_EQ(a, 12);
    EXPECT_FLOAT_EQ(b, 2.5f);
    EXPECT_STREQ(word, "abc");
    EXPECT_EQ(scanText("x", "%d", &a), 0);
    EXPECT_EQ(scanText("", "%d", &a), 0);
}

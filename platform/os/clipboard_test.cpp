/*
 * Exercises the clipboard's functions together with the test hooks: who owns a block at each step,
 * exclusion between threads, and injected failures. Each test starts with a reset, because the
 * store is process-wide and would carry blocks or pending failures from one test into the next. A
 * thread must open before it empties, sets or reads.
 */
#include "platform/os/clipboard.h"

#include "platform/os/clipboard_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace KovaOS;

TEST(Clipboard, TextRoundTripAndOwnership) {
    clipboardTesting::reset();
    // A baseline, so that the later checks compare differences: live + 1 while the clipboard owns
    // the block, live again once it is emptied.
    const int live = clipboardTesting::liveBlocks();
    ASSERT_TRUE(openClipboard(nullptr));
    EXPECT_TRUE(emptyClipboard());
    GlobalHandle block = globalAlloc(GMEM_MOVEABLE, 4);
    // Four bytes: three letters and the 0 that ends CF_TEXT.
    std::memcpy(globalLock(block), "abc", 4);
    globalUnlock(block);
    EXPECT_EQ(globalSize(block), 4u);
    EXPECT_EQ(setClipboardData(CF_TEXT, block), block);
    EXPECT_EQ(getClipboardData(CF_TEXT), block);
    EXPECT_EQ(getClipboardData(13), nullptr);
    EXPECT_TRUE(closeClipboard());
    EXPECT_EQ(getClipboardData(CF_TEXT), nullptr); // closed
    EXPECT_EQ(clipboardTesting::liveBlocks(), live + 1);
    ASSERT_TRUE(openClipboard(nullptr));
    EXPECT_TRUE(emptyClipboard());
    EXPECT_TRUE(closeClipboard());
    EXPECT_EQ(clipboardTesting::liveBlocks(), live);
}

TEST(Clipboard, OpenFailsWhileAnotherThreadHoldsIt) {
    clipboardTesting::reset();
    ASSERT_TRUE(openClipboard(nullptr));
    // Starts true, so the check passes only if the thread really ran and was refused.
    bool otherOpened = true;
    std::thread other([&] { otherOpened = openClipboard(nullptr); });
    other.join();
    EXPECT_FALSE(otherOpened);
    EXPECT_TRUE(closeClipboard());
    std::thread again([&] {
        otherOpened = openClipboard(nullptr);
        closeClipboard();
    });
    again.join();
    EXPECT_TRUE(otherOpened);
}

TEST(Clipboard, InjectedFailures) {
    clipboardTesting::reset();
    clipboardTesting::failNextOpen();
    EXPECT_FALSE(openClipboard(nullptr));
    // Each injected failure is used up by one call: the same allocation succeeds right after.
    clipboardTesting::failNextAlloc();
    EXPECT_EQ(globalAlloc(GMEM_MOVEABLE, 8), nullptr);
    GlobalHandle block = globalAlloc(GMEM_MOVEABLE, 8);
    ASSERT_TRUE(openClipboard(nullptr));
    clipboardTesting::failNextSet();
    EXPECT_EQ(setClipboardData(CF_TEXT, block), nullptr);
    // The refused set left the block with the caller, which therefore has to free it; null here
    // means success.
    EXPECT_EQ(globalFree(block), nullptr);
    EXPECT_TRUE(closeClipboard());
}

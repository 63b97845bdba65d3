/*
 * Runs copy and read against a test clipboard that can be told to fail its next open, allocation
 * or set. Each case starts with reset, so block counts begin at zero.
 */
#include "fluid/util/clipboard_text.h"

#include "platform/os/clipboard_testing.h"

#include <gtest/gtest.h>

namespace ct = KovaOS::clipboardTesting;

TEST(ClipboardText, CopyThenGet) {
    ct::reset();
    EXPECT_STREQ(TRNUtils::getClipboardText().c_str(), ""); // an empty store
    EXPECT_EQ(TRNUtils::copyTextToClipboard("0 0.5 1\n"), 0);
    EXPECT_STREQ(TRNUtils::getClipboardText().c_str(), "0 0.5 1\n");
    EXPECT_FALSE(ct::isOpen());
    EXPECT_EQ(TRNUtils::copyTextToClipboard("second"), 0);
    EXPECT_STREQ(TRNUtils::getClipboardText().c_str(), "second");
    // The second copy emptied the clipboard first, so the block of the first one is gone and one
    // remains.
    EXPECT_EQ(ct::liveBlocks(), 1);
    ct::reset();
}

TEST(ClipboardText, EveryFailureClosesAndFrees) {
    using Inject = void (*)();
    const Inject injections[] = {ct::failNextOpen, ct::failNextAlloc, ct::failNextSet};
    for (Inject inject : injections) {
        ct::reset();
        inject();
        EXPECT_EQ(TRNUtils::copyTextToClipboard("text"), -1);
        EXPECT_FALSE(ct::isOpen());
        EXPECT_EQ(ct::liveBlocks(), 0);
    }
    ct::failNextOpen();
    EXPECT_STREQ(TRNUtils::getClipboardText().c_str(), "");
    ct::reset();
}

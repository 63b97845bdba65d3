/*
 * Checks the lock-word helpers, the first-pointer read and the digest against known values.
 */
#include "shader/osl/engine/module_utils.h"

#include <gtest/gtest.h>

namespace KovaOSL {
namespace {

TEST(OslModuleUtils, LockWordsDigestAndFirstPointer) {
    std::atomic<int32_t> word{7};
    EXPECT_EQ(releaseLockWord(word), 7);
    EXPECT_EQ(word.load(), 0);
    // A non-zero start makes the store done by initLockWord visible.
    word = 3;
    initLockWord(word);
    EXPECT_EQ(word.load(), 0);
    KovaOS::CriticalSection section;
    section.enter();
    leaveCriticalSection(section);
    EXPECT_TRUE(section.tryEnter());
    section.leave();
    int target = 0;
    // The second member makes the object larger than a pointer, so only its first bytes may be
    // copied.
    struct Holder {
        int* first;
        int second;
    } holder{&target, 2};
    EXPECT_EQ(getFirstPointer(&holder), &target);
    // The widely published MD5 test value for "abc".
    EXPECT_STREQ(sourceDigest("abc").c_str(), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_STREQ(sourceDigest("").c_str(), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_STREQ(sourceDigest(nullptr).c_str(), "D41D8CD98F00B204E9800998ECF8427E");
}

} // namespace
} // namespace KovaOSL

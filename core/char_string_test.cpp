/*
 * Exercises the bounded helpers and then the string's sharing, assignment, growth and failure
 * behaviour. Tables of cases cover the argument edges, while record identity and share counts show
 * whether two strings really hold the same record or merely equal text. Several tests compare the
 * allocator's live block count before and after an inner scope, so a reference dropped too rarely
 * shows up as a leaked block. Tests that make the allocator refuse requests reset it before going
 * on.
 */
#include "core/char_string.h"

#include "core/exception_msg.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace KUtils;

namespace {

// Counts all blocks of the allocator, so a test takes its starting figure first and compares only
// after its strings have left their scope.
int64_t liveBlocks() {
    return vallocTesting::figures().liveBlocks;
}

} // namespace

TEST(StrcpyN, BoundedCopies) {
    struct Case {
        const char* source;
        int size;
        int expected;
        const char* text; // what the buffer holds afterwards
    };
    const Case cases[] = {
        {"abc", 0, 0, "XXXXXXX"},                     // nothing written
        {"abc", -3, 0, "XXXXXXX"}, {"abc", 1, 1, ""}, // only a terminator
        {"abc", 3, 3, "ab"},       {"abc", 4, 4, "abc"}, {"abc", 8, 4, "abc"}, {"", 8, 1, ""},
    };
    for (const Case& c : cases) {
        char buffer[8];
        // Seven X's and a terminator let the check below read the buffer as a string even when
        // strcpyN writes nothing.
        std::memset(buffer, 'X', sizeof buffer - 1);
        buffer[7] = 0;
        EXPECT_EQ(strcpyN(buffer, c.source, c.size), c.expected) << c.source << " " << c.size;
        EXPECT_STREQ(buffer, c.text) << c.source << " " << c.size;
    }
}

// The result counts only what was appended plus the terminator, not the whole text: "ab" and "cd"
// give 3.
TEST(StrcatN, BoundedAppends) {
    struct Case {
        const char* start; // buffer text before; null: no terminator in the buffer at all
        const char* source;
        int size;
        int expected;
        const char* text;
    };
    const Case cases[] =
        {
            {"ab", "cd", 0, 0, "ab"},
            {"", "cd", 1, 1, ""},
            {"ab", "cd", 8, 3, "abcd"},
            {"ab", "cdefgh", 6, 4, "abcde"},
            {"abcde", "x", 6, 1, "abcde"}, // text of size - 1: appends nothing, still terminated
            {"abc", "", 8, 1, "abc"},
            {nullptr, "x", 6, 0, nullptr}, // no terminator within size bytes
        };
    for (const Case& c : cases) {
        char buffer[16];
        // No zero byte anywhere, so the case without a start text makes the search for a
        // terminator fail.
        std::memset(buffer, 'Z', sizeof buffer);
        if (c.start) {
            std::strcpy(buffer, c.start);
        }
        EXPECT_EQ(strcatN(buffer, c.source, c.size), c.expected) << c.source << " " << c.size;
        if (c.text) {
            EXPECT_STREQ(buffer, c.text);
        } else {
            // A refused append must leave the whole buffer untouched, not just the first size
            // bytes.
            for (char ch : buffer) {
                EXPECT_EQ(ch, 'Z');
            }
        }
    }
}

TEST(CharString, ConstructionCopiesTheText) {
    const int64_t before = liveBlocks();
    {
        char source[] = "hello";
        CharString s(source);
        // Changing the source afterwards shows that the string holds its own copy.
        source[0] = 'J';
        EXPECT_STREQ(s.ptr(), "hello");
        EXPECT_EQ(s.length(), 5);
        EXPECT_EQ(s.shareCount(), 1);

        CharString none(nullptr);
        EXPECT_EQ(none.ptr(), nullptr);
        EXPECT_EQ(none.record(), nullptr);
        EXPECT_EQ(none.length(), 0);
        EXPECT_STREQ(none.c_str(), "");
    }
    EXPECT_EQ(liveBlocks(), before);
}

TEST(CharString, CopiesShareTheRecordUntilTheLastOneGoes) {
    const int64_t before = liveBlocks();
    {
        CharString a("shared");
        CharString b(a);
        CharString c;
        c = b;
        EXPECT_EQ(a.record(), c.record());
        EXPECT_EQ(a.shareCount(), 3);
        // Dropping one of three references empties only a; b and c still share the record.
        a.release();
        EXPECT_EQ(a.ptr(), nullptr);
        EXPECT_EQ(b.shareCount(), 2);
        b = b; // self-assignment keeps the reference
        EXPECT_EQ(b.shareCount(), 2);
        EXPECT_STREQ(c.ptr(), "shared");
    }
    EXPECT_EQ(liveBlocks(), before);
}

TEST(CharString, MoveAssignment) {
    CharString a("one");
    CharString b("two");
    const CharStringData* record = b.record();
    a = std::move(b);
    EXPECT_EQ(a.record(), record);
    EXPECT_EQ(b.record(), nullptr);
    // The record of "one" was released by the move, and the record of "two" changed hands without
    // its count rising.
    EXPECT_EQ(a.shareCount(), 1);

    // Two strings that already share one record: nothing changes, both keep their reference.
    CharString c(a);
    c = std::move(a);
    EXPECT_EQ(a.record(), record);
    EXPECT_EQ(c.record(), record);
    EXPECT_EQ(c.shareCount(), 2);

    // Move construction, unlike the move assignment above, takes the record even though a shares
    // it, so c ends up empty.
    CharString d(std::move(c));
    EXPECT_EQ(d.record(), record);
    EXPECT_EQ(c.record(), nullptr);
}

TEST(CharString, AssignN) {
    struct Case {
        const char* text;
        int n;
        const char* expected; // null: the empty string without a record
    };
    const Case cases[] = {
        {"abcdef", 3, "abc"},  {"ab", 5, "ab"},     {"abc", 3, "abc"},
        {nullptr, 4, nullptr}, {"abc", 0, nullptr}, {"abc", -2, nullptr},
    };
    for (const Case& c : cases) {
        // Starting with a text shows that null, zero and negative n drop the earlier record, and
        // that "previous" leaves no tail behind a shorter text.
        CharString s("previous");
        s.assignN(c.text, c.n);
        if (c.expected) {
            EXPECT_STREQ(s.ptr(), c.expected);
        } else {
            EXPECT_EQ(s.record(), nullptr);
        }
    }
}

TEST(CharString, AssignLeavesASharedRecordToItsOtherOwners) {
    CharString a("original");
    CharString b(a);
    // b shares its record here, so the new text goes into a fresh one and a becomes the sole owner
    // of the old.
    b.assign("changed");
    EXPECT_STREQ(a.ptr(), "original");
    EXPECT_STREQ(b.ptr(), "changed");
    EXPECT_EQ(a.shareCount(), 1);
    EXPECT_EQ(b.shareCount(), 1);

    const char* own = b.ptr();
    // Passing the string's own start pointer is a no-op, which the unchanged address confirms.
    b.assign(own);
    EXPECT_EQ(b.ptr(), own);
    EXPECT_STREQ(b.ptr(), "changed");

    b = "a much longer text than before";
    EXPECT_STREQ(b.ptr(), "a much longer text than before");
    b.assign(nullptr);
    EXPECT_EQ(b.record(), nullptr);
}

// Each call passes pointers into the block that it is about to replace, and each result feeds the
// next step.
TEST(CharString, SourcesInsideTheOwnTextSurviveResizing) {
    CharString s("abcdef");
    s.assign(s.ptr() + 2);
    EXPECT_STREQ(s.ptr(), "cdef");
    // The source is the whole text: it is copied first, then "cdef" is appended to "cdef".
    s.append(s.ptr());
    EXPECT_STREQ(s.ptr(), "cdefcdef");
    // Both parts are own text: "cdef" from offset 4, followed by all of "cdefcdef", gives twelve
    // characters.
    s.assignConcat(s.ptr() + 4, s.ptr());
    EXPECT_STREQ(s.ptr(), "cdefcdefcdef");
    // From offset 1 the text reads "def...", and its first two characters are "de".
    s.assignN(s.ptr() + 1, 2);
    EXPECT_STREQ(s.ptr(), "de");
}

TEST(CharString, Append) {
    struct Case {
        const char* start;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"ab", "cd", "abcd"},  {"ab", "", "ab"}, {"ab", nullptr, "ab"},
        {nullptr, "cd", "cd"}, {"", "cd", "cd"}, {nullptr, nullptr, nullptr},
    };
    // A null start has no record and "" has an empty one; append hands both to assign because
    // their length is 0.
    for (const Case& c : cases) {
        CharString s(c.start);
        s.append(c.text);
        if (c.expected) {
            EXPECT_STREQ(s.ptr(), c.expected);
        } else {
            EXPECT_EQ(s.ptr(), nullptr);
        }
    }

    CharString a("base");
    CharString b(a);
    // The CharString overload, on a shared string: the text grows in a new record and a keeps
    // "base".
    b.append(CharString("+more"));
    EXPECT_STREQ(a.ptr(), "base");
    EXPECT_STREQ(b.ptr(), "base+more");
}

TEST(CharString, AssignConcatEmptiesOnAnyMissingPart) {
    struct Case {
        const char* a;
        const char* b;
        const char* expected;
    };
    const Case cases[] = {
        {"ab", "cd", "abcd"},     {"ab", "", nullptr},      {"", "cd", nullptr},
        {nullptr, "cd", nullptr}, {"ab", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        CharString s("previous");
        // A second owner shows that neither the joined text nor the emptying touches the shared
        // record.
        CharString other(s);
        s.assignConcat(c.a, c.b);
        if (c.expected) {
            EXPECT_STREQ(s.ptr(), c.expected);
        } else {
            EXPECT_EQ(s.record(), nullptr);
        }
        EXPECT_STREQ(other.ptr(), "previous");
    }
}

TEST(CharString, ReserveOnASharedString) {
    for (int keepText : {0, 1}) {
        CharString a("text");
        CharString b(a);
        b.reserve(100, keepText);
        EXPECT_NE(a.record(), b.record());
        EXPECT_STREQ(a.ptr(), "text");
        EXPECT_EQ(a.shareCount(), 1);
        EXPECT_EQ(b.shareCount(), 1);
        // A fresh record starts with a zero byte, so without keepText the text is empty.
        EXPECT_STREQ(b.ptr(), keepText ? "text" : "");
        // The block holds 100 characters and the terminator.
        std::memset(b.writablePtr(), 'x', 100);
        // The fill overwrote any earlier terminator. writablePtr does not measure the text of a
        // sole owner, so calling it before a new terminator is in place works.
        b.writablePtr()[100] = 0;
        EXPECT_EQ(b.length(), 100);
    }
}

TEST(CharString, ReserveOnAnOnlyOwnerKeepsTheText) {
    CharString s;
    s.reserve(10, 0);
    ASSERT_NE(s.ptr(), nullptr);
    EXPECT_STREQ(s.ptr(), "");
    s.assign("abcdefgh");
    // keepText is 0, yet the text stays: a sole owner's block is resized in place, and that keeps
    // its contents.
    s.reserve(1000, 0);
    EXPECT_STREQ(s.ptr(), "abcdefgh");
    // Shrinking keeps the first n characters, terminated.
    s.reserve(3, 1);
    EXPECT_STREQ(s.ptr(), "abc");
}

// Covers three ways of getting a block: a fresh record for a shared string, a fresh record for a
// new string, and resizing in place for a sole owner.
TEST(CharString, RefusedTextBlockThrowsAndKeepsTheString) {
    const int64_t before = liveBlocks();
    {
        CharString s("kept");
        CharString shared(s);
        const std::string big(200, 'b');
        vallocTesting::failAbove(100);
        // s is shared, so a new record is needed for 201 bytes; the refusal comes before the old
        // reference is dropped.
        EXPECT_THROW(s.assign(big.c_str()), ExceptionMsg);
        EXPECT_THROW(shared.append(big.c_str()), ExceptionMsg);
        EXPECT_THROW(CharString fresh(big.c_str()), ExceptionMsg);
        vallocTesting::reset();
        EXPECT_STREQ(s.ptr(), "kept");
        EXPECT_STREQ(shared.ptr(), "kept");
        // Still the same record, so neither failed call unshared the strings.
        EXPECT_EQ(s.record(), shared.record());

        CharString only("alone");
        vallocTesting::failAbove(100);
        // Here the resize itself fails, and the old block with its text stays in place.
        EXPECT_THROW(only.reserve(500, 1), ExceptionMsg);
        vallocTesting::reset();
        EXPECT_STREQ(only.ptr(), "alone");
    }
    // Also proves that a record made just before its text was refused is given back.
    EXPECT_EQ(liveBlocks(), before);
}

TEST(CharString, WritablePtrUnsharesFirst) {
    CharString a("abc");
    CharString b(a);
    // The write lands in b's new record, because unsharing happens before the pointer is returned.
    b.writablePtr()[0] = 'X';
    EXPECT_STREQ(a.ptr(), "abc");
    EXPECT_STREQ(b.ptr(), "Xbc");
    CharString empty;
    EXPECT_EQ(empty.writablePtr(), nullptr);
}

TEST(CharString, Equality) {
    CharString empty;
    CharString blank("");
    // One has no record and the other holds an empty text; both compare as "".
    EXPECT_TRUE(empty == blank);
    EXPECT_TRUE(empty == nullptr);
    EXPECT_TRUE(blank == "");
    EXPECT_TRUE(CharString("ab") == "ab");
    EXPECT_FALSE(CharString("ab") == "abc");
    EXPECT_FALSE(CharString("ab") == empty);
}

TEST(CharString, Concatenation) {
    CharString a("left");
    CharString b("right");
    CharString none;

    CharString ab = a + b;
    EXPECT_STREQ(ab.ptr(), "leftright");
    // The left operand is only read, so its text stays as it was.
    EXPECT_STREQ(a.ptr(), "left");

    CharString aOnly = a + none;
    EXPECT_EQ(aOnly.record(), a.record()); // a shared copy

    CharString bOnly = none + b;
    EXPECT_STREQ(bOnly.ptr(), "right");
    // With nothing on the left the result is a new copy of b's text rather than a shared record.
    EXPECT_NE(bOnly.record(), b.record());

    // The right side is checked first, so this is a copy of an empty string and allocates nothing.
    EXPECT_EQ((none + none).record(), nullptr);
}

TEST(CharString, AssigningNothingOrTheEmptyText) {
    CharString empty;
    empty.assign(nullptr);
    EXPECT_EQ(empty.record(), nullptr);
    EXPECT_EQ(empty.ptr(), nullptr);
    // The empty text is a record of its own, unlike the empty string.
    empty.assign("");
    ASSERT_NE(empty.ptr(), nullptr);
    EXPECT_STREQ(empty.ptr(), "");
    EXPECT_NE(empty.record(), nullptr);

    // A copy keeps the old text after the original takes a new one, and the old record goes
    // with the copy.
    const int64_t before = liveBlocks();
    {
        CharString a("old");
        CharString b(a);
        a.assign("new");
        EXPECT_STREQ(a.ptr(), "new");
        EXPECT_STREQ(b.ptr(), "old");
        const int64_t withBoth = liveBlocks();
        b.release();
        // a moved to its own record earlier, so b was the last owner of "old" and releasing it
        // frees blocks.
        EXPECT_LT(liveBlocks(), withBoth);
    }
    EXPECT_EQ(liveBlocks(), before);

    // reserve with the text kept on a shared string: a block of its own for 10 characters.
    CharString a("shared");
    CharString b(a);
    b.reserve(10, 1);
    EXPECT_NE(a.record(), b.record());
    EXPECT_STREQ(b.ptr(), "shared");
    EXPECT_STREQ(a.ptr(), "shared");
    // Ten characters plus the terminator written at index 10 use the reserved eleven bytes
    // exactly.
    std::memset(b.writablePtr(), 'y', 10);
    b.writablePtr()[10] = 0;
    EXPECT_EQ(b.length(), 10);
}

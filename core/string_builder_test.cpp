/*
 * Exercises integer-to-text conversion, the growing text builder and the text splitter through
 * their public calls. The builder tests run a row of calls on one object and compare text, length
 * and capacity along the way, so a step depends on what the steps before it left behind. Small
 * block sizes such as 16 and 100 make growth happen after few characters and let the expected
 * capacity be worked out by hand: length plus terminator, rounded up to a whole block. Ownership
 * of memory shows through pointer comparisons and, in a build with AddressSanitizer, through its
 * reports. The tests share no fixture; the one that arms a refused allocation resets it itself.
 */
#include "core/string_builder.h"

#include "core/base64.h"

#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace KUtils;

TEST(IntToText, BasesSignsAndCapacity) {
    struct Case {
        int64_t value;
        int base;
        int capacity;
        const char* text;
    };
    // The magnitude of INT64_MIN is 2^63, one more than int64_t can hold, so its two rows fail if
    // the conversion simply negates a negative value. A capacity of 4 leaves room for three digits
    // and the terminator, and a capacity of 1 for the terminator alone.
    const Case cases[] = {
        {-255, 16, 34, "FF"},
        {-42, 10, 34, "-42"},
        {255, 16, 34, "FF"},
        {5, 2, 34, "101"},
        {0, 10, 34, "0"},
        {0, 10, 1, ""},
        {42, 17, 34, ""},
        {42, 1, 34, ""},
        {123456, 10, 4, "456"}, // the low digits that fit
        {INT64_MIN, 10, 34, "-9223372036854775808"},
        {INT64_MIN, 16, 34, "8000000000000000"},
    };
    for (const Case& c : cases) {
        char out[34];
        // The fill leaves no zero byte in the array, so the comparison finds an end only where
        // intToText has written one.
        std::fill(std::begin(out), std::end(out), '#');
        EXPECT_STREQ(intToText(c.value, out, c.base, c.capacity), c.text)
            << c.value << " base " << c.base;
    }
    // With capacity 0 not even a terminator may be written, so the first byte has to stay as it
    // is.
    char untouched[2] = {'#', 0};
    intToText(7, untouched, 10, 0);
    EXPECT_EQ(untouched[0], '#');
}

TEST(StringBuilder, BlockSizeAndGrowth) {
    // The first append needs 151 bytes, which round up to 200. The second needs 261: whole blocks
    // would give 300, but the growth factor doubles 200 to 400.
    StringBuilder b(100, 2.0f);
    EXPECT_EQ(b.capacity(), 0);
    EXPECT_EQ(b.text(), nullptr);
    b.append(std::string(150, 'a').c_str());
    EXPECT_EQ(b.capacity(), 200);
    b.append(std::string(110, 'b').c_str());
    EXPECT_EQ(b.length(), 260);
    EXPECT_EQ(b.capacity(), 400);

    // A factor that is not above 1 is stored as 0, so the same two appends end at 300, the next
    // multiple of 100 above 261.
    StringBuilder noGrowth(100, 0.5f);
    EXPECT_EQ(noGrowth.growth(), 0.0f);
    noGrowth.append(std::string(150, 'a').c_str());
    noGrowth.append(std::string(110, 'b').c_str());
    EXPECT_EQ(noGrowth.capacity(), 300);

    EXPECT_EQ(StringBuilder(1).blockSize(), 16);
    EXPECT_EQ(StringBuilder(int64_t(1) << 40).blockSize(), int64_t(1) << 30);
    EXPECT_EQ(StringBuilder(16, 5000.0f).growth(), 1024.0f);
}

TEST(StringBuilder, ExternalBufferIsNeverFreed) {
    char buffer[128] = "kept";
    {
        StringBuilder b(buffer, sizeof buffer, StringBuilder::kKeepText);
        EXPECT_EQ(b.length(), 4);
        // 4 + 123 characters and the terminator fill the 128 bytes exactly; this is the last
        // length that can stay in the caller's buffer.
        b.append(std::string(123, 'x').c_str());
        EXPECT_EQ(b.text(), buffer) << "127 characters still fit";
        // The 129th byte forces a move to an owned block. The external constructor takes no block
        // size, so the default of 1024 decides the new capacity.
        b.append("y");
        EXPECT_NE(b.text(), buffer);
        EXPECT_FALSE(b.isExternal());
        EXPECT_EQ(b.capacity(), 1024);
        EXPECT_EQ(std::string(b.text()), "kept" + std::string(123, 'x') + "y");
    } // the owned buffer is freed, the caller's is not (ASan would object otherwise)
    EXPECT_EQ(std::string(buffer, 4), "kept");

    char other[16] = "old";
    StringBuilder emptied(other, sizeof other, 0);
    EXPECT_EQ(emptied.length(), 0);
    EXPECT_EQ(other[0], 0);
}

TEST(StringBuilder, AppendfMeasuresThenFormats) {
    StringBuilder b(16);
    b.appendf("%d-%s", 12, "ab");
    EXPECT_STREQ(b.text(), "12-ab");
    // 5 + 40 characters and the terminator make 46 bytes, which round up to three blocks of 16.
    b.appendf("%s", std::string(40, 'q').c_str()); // does not fit the free space
    EXPECT_EQ(std::string(b.text()), "12-ab" + std::string(40, 'q'));
    EXPECT_EQ(b.capacity(), 48);
    b.appendf(nullptr);
    b.appendf("%s", "");
    // Null and empty texts add nothing. Base 16 drops the sign of -255, while the default base 10
    // keeps that of -7.
    b.append(nullptr).append("").appendInt(-255, 16).appendInt(-7);
    EXPECT_EQ(std::string(b.text()), "12-ab" + std::string(40, 'q') + "FF-7");
    // The explicit length carries the embedded zero along: 45 + 4 + 3 gives 52, whereas a strlen
    // of the buffer would stop at 50.
    b.append("a\0b", 3);
    EXPECT_EQ(b.length(), 52);

    // Ten characters and a terminator cannot fit in eight bytes, so the builder leaves the
    // caller's array for a block of its own and stops being external.
    char small[8];
    StringBuilder ext(small, sizeof small, 0);
    ext.appendf("%s", "1234567890");
    EXPECT_STREQ(ext.text(), "1234567890");
    EXPECT_FALSE(ext.isExternal());
}

TEST(StringBuilder, ToCharStringAndFreeMem) {
    StringBuilder b;
    EXPECT_EQ(b.toCharString().ptr(), nullptr);
    b.append("text");
    const CharString s = b.toCharString();
    EXPECT_STREQ(s.ptr(), "text");
    b.freeMem();
    EXPECT_EQ(b.text(), nullptr);
    EXPECT_EQ(b.capacity(), 0);
    EXPECT_EQ(b.length(), 0);
    // Null and empty are different results: reserving a single byte creates a buffer with an empty
    // text, and its copy is then an allocated "" instead of the null string.
    StringBuilder emptyText;
    emptyText.reserve(1);
    const CharString e = emptyText.toCharString();
    ASSERT_NE(e.ptr(), nullptr);
    EXPECT_STREQ(e.ptr(), "");
}

TEST(StringBuilder, RefusedGrowthThrowsAndKeepsText) {
    StringBuilder b(16);
    b.append("abc");
    vallocTesting::failNext(1);
    EXPECT_ANY_THROW(b.append(std::string(100, 'z').c_str()));
    vallocTesting::reset();
    EXPECT_STREQ(b.text(), "abc");
}

namespace {
// Lists the whole table after the split, entries from before included, which is why the number of
// added pieces is handed back separately. Null entries are shown as "<null>" to tell them from
// allocated empty ones.
std::vector<std::string> split(const char* text, const char* delimiters, int flags,
                               Table<CharString>& pieces, int& added) {
    added = splitText(text, delimiters, pieces, flags);
    std::vector<std::string> out;
    for (const CharString& p : pieces) {
        out.push_back(p.ptr() ? p.ptr() : "<null>");
    }
    return out;
}
} // namespace

TEST(SplitText, FlagsDecideEmptyPiecesAndAppending) {
    struct Case {
        const char* text;
        const char* delimiters;
        int flags;
        std::vector<std::string> pieces;
    };
    // Three delimiters in "a;;b;" make four pieces, the last one empty after the final ";". The
    // byte 0xE9 is negative where char is signed, so its row fails if it is used as an index or
    // compared without conversion to unsigned.
    const Case cases[] = {
        {"a;;b;", ";", 0, {"a", "b"}},
        {"a;;b;", ";", kSplitKeepEmpty, {"a", "<null>", "b", "<null>"}},
        {"a;;b;", ";", kSplitKeepEmpty | kSplitAllocEmpty, {"a", "", "b", ""}},
        {"one two,three", " ,", 0, {"one", "two", "three"}},
        {"whole", ";", 0, {"whole"}},
        {";", ";", kSplitKeepEmpty, {"<null>", "<null>"}},
        {"x\xE9y", "\xE9", 0, {"x", "y"}},
    };
    for (const Case& c : cases) {
        Table<CharString> pieces;
        // No row sets kSplitAppend, so this earlier entry has to be gone from each result.
        pieces.append(CharString("old"));
        int added = 0;
        EXPECT_EQ(split(c.text, c.delimiters, c.flags, pieces, added), c.pieces) << c.text;
        EXPECT_EQ(added, int(c.pieces.size())) << c.text;
    }

    Table<CharString> pieces;
    pieces.append(CharString());
    int added = 0;
    EXPECT_EQ(split("p;q", ";", kSplitAppend, pieces, added),
              (std::vector<std::string>{"<null>", "p", "q"}));
    EXPECT_EQ(added, 2);
    // With empty pieces allocated, old null entries are replaced too.
    EXPECT_EQ(split("r", ";", kSplitAppend | kSplitKeepEmpty | kSplitAllocEmpty, pieces, added),
              (std::vector<std::string>{"", "p", "q", "r"}));
    // Flags of 0 would normally drop the old entries, but a refused call returns before it touches
    // the table, so the four pieces from above remain.
    for (const char* bad : {"", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(splitText(bad, ";", pieces, 0), 0);
        EXPECT_EQ(splitText("a;b", bad, pieces, 0), 0);
    }
    EXPECT_EQ(pieces.count(), 4) << "untouched by refused calls";
}

TEST(StringBuilder, SetLengthCutsCountsFromTheEndAndReserves) {
    StringBuilder b(16);
    b.setLength(0);
    EXPECT_EQ(b.text(), nullptr) << "nothing to reserve";
    b.setLength(-1);
    EXPECT_EQ(b.text(), nullptr);
    b.setLength(40); // no buffer yet: reserves, the text stays empty
    ASSERT_NE(b.text(), nullptr);
    EXPECT_GE(b.capacity(), 40);
    EXPECT_EQ(b.length(), 0);

    b.append("abcdefgh");
    const int64_t capacity = b.capacity();
    struct Step {
        int64_t n;
        const char* text;
    };
    // The steps share one builder, each starting from the text the last one left: -3 cuts 8
    // characters to 5, and later, with 3 characters left, gives 0. None exceeds the capacity, so
    // the buffer must not grow.
    const Step steps[] = {
        {20, "abcdefgh"},                       // longer: unchanged
        {-3, "abcde"},                          // from the end
        {5, "abcde"},     {3, "abc"}, {-3, ""}, // -n not below the length
        {-1, ""},
    };
    for (const Step& s : steps) {
        b.setLength(s.n);
        EXPECT_STREQ(b.text(), s.text) << s.n;
        EXPECT_EQ(b.length(), int64_t(std::string(s.text).size())) << s.n;
    }
    EXPECT_EQ(b.capacity(), capacity);

    b.append("xyz");
    b.setLength(capacity + 100); // grows and keeps the text
    EXPECT_GE(b.capacity(), capacity + 100);
    EXPECT_STREQ(b.text(), "xyz");
}

namespace {
// Declared apart from its definition because GCC accepts an attribute in this position only on a
// declaration.
StringBuilder& formatInto(StringBuilder& b, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
StringBuilder& formatInto(StringBuilder& b, const char* format, ...) {
    va_list args;
    va_start(args, format);
    b.appendFormatV(format, args);
    va_end(args);
    return b;
}
} // namespace

TEST(StringBuilder, CharNAndCharStringAppends) {
    StringBuilder b(16);
    EXPECT_EQ(b.c_str(), nullptr) << "no buffer before the first append";
    b.appendChar(0);
    EXPECT_EQ(b.c_str(), nullptr) << "the zero character appends nothing";
    // The pieces are "hel", "!", nothing, nothing and "ab"; the limit of 9 lies past the end of
    // "ab", so the terminator stops that copy.
    b.appendN("hello", 3).appendChar('!').appendN(nullptr, 4).appendN("xyz", 0).appendN("ab", 9);
    EXPECT_STREQ(b.c_str(), "hel!ab");
    // A default CharString hands over a null pointer, which append takes as no text.
    b.append(CharString("-cs")).append(CharString());
    EXPECT_STREQ(b.c_str(), "hel!ab-cs");
    EXPECT_EQ(b.length(), 9);

    // appendN reads no further than n, also from a block without a terminator.
    auto block = std::make_unique<char[]>(4);
    // All four zeros set by make_unique are overwritten, so no terminator is left in the block.
    std::memcpy(block.get(), "wxyz", 4);
    b.appendN(block.get(), 4);
    EXPECT_STREQ(b.c_str(), "hel!ab-cswxyz");
}

TEST(StringBuilder, AppendFormatVInPlaceGrownAndFailed) {
    StringBuilder b(16);
    formatInto(b, "%d:%s", 7, "in");
    EXPECT_STREQ(b.c_str(), "7:in");
    EXPECT_EQ(b.capacity(), 16);
    formatInto(b, "%s", std::string(30, 'z').c_str());
    EXPECT_EQ(std::string(b.c_str()), "7:in" + std::string(30, 'z'));
    EXPECT_EQ(b.capacity(), 48) << "length + result + 1, rounded to the block";
    const int64_t before = b.length();
    // A wide character the C locale cannot convert makes the formatting fail.
    const wchar_t bad[] = {wchar_t(0x20AC), 0};
    // A print that fails midway may already have written behind the old text, so the length alone
    // would not reveal a lost terminator; the text is compared as well.
    formatInto(b, "%ls", bad);
    EXPECT_EQ(b.length(), before);
    EXPECT_EQ(std::string(b.c_str()), "7:in" + std::string(30, 'z')) << "old text, terminated";
    formatInto(b, nullptr);
    formatInto(b, "%s", "");
    EXPECT_EQ(b.length(), before);
}

TEST(StringBuilderBytes, RepeatedHexAndBase64) {
    StringBuilder b(16);
    b.append("ab");
    // A zero character must be refused even with a positive count, or the length would run past
    // the visible end of the text.
    b.appendRepeated('-', 0).appendRepeated(0, 5);
    EXPECT_STREQ(b.text(), "ab");
    b.appendRepeated('-', 40);
    EXPECT_EQ(b.length(), 42);
    EXPECT_EQ(std::string(b.text()), "ab" + std::string(40, '-'));

    // In Base64 the 24 bits split into 000000 011010 101111 110000, that is 0, 26, 47 and 48, or
    // "Aavw". Reversing the hexadecimal form swaps whole bytes and leaves the two digits of each
    // in order.
    const unsigned char bytes[] = {0x01, 0xAB, 0xF0};
    const struct {
        int count;
        int flags;
        const char* text;
    } cases[] = {
        {3, 0, "01abf0"},
        {3, StringBuilder::kBytesUpper, "01ABF0"},
        {3, StringBuilder::kBytesUpper | StringBuilder::kBytesReversed, "F0AB01"},
        {3, StringBuilder::kBytesBase64, "Aavw"}, // three bytes: four characters
        {2, StringBuilder::kBytesBase64, "Aas="}, // two: one "="
        {1, StringBuilder::kBytesBase64, "AQ=="},
        {0, 0, ""},
        {-1, StringBuilder::kBytesBase64, ""},
    };
    for (const auto& c : cases) {
        StringBuilder out(33);
        out.appendBytes(bytes, c.count, c.flags);
        EXPECT_STREQ(out.text() ? out.text() : "", c.text) << c.flags << " " << c.count;
    }
    StringBuilder none(33);
    none.append("k");
    none.appendBytes(nullptr, 3, 0);
    EXPECT_STREQ(none.text(), "k");
    // Eight characters are two groups of four, three bytes each; of seven only one group is
    // complete, and the three characters left over count for nothing.
    EXPECT_EQ(base64DecodedSize(8), 6);
    EXPECT_EQ(base64DecodedSize(7), 3);
}

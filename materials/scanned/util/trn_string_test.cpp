#include "materials/scanned/util/trn_string.h"

#include "core/exception_msg.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

using KovaScan::TrnString;
namespace vallocTesting = KUtils::vallocTesting;

namespace {

struct Strings : ::testing::Test {
    ~Strings() override { vallocTesting::reset(); }
};

// Whether making what make() makes succeeds when the allocator refuses every request above
// limit bytes: the allocator's view of the block sizes, independent of the string's figures.
template <class Make>
bool fitsWithin(size_t limit, Make make) {
    vallocTesting::failAbove(limit);
    bool ok = true;
    try {
        make();
    } catch (const KUtils::ExceptionMsg&) {
        ok = false;
    }
    vallocTesting::reset();
    return ok;
}

TEST_F(Strings, BlockSizes) {
    TrnString empty;
    EXPECT_EQ(empty.capacity(), 10);
    EXPECT_EQ(empty.blockSize(), 27);
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_FALSE(fitsWithin(26, [] { TrnString s; }));
    EXPECT_TRUE(fitsWithin(27, [] { TrnString s; }));

    TrnString s;
    EXPECT_FALSE(fitsWithin(138, [&] { s.reserve(100); }));
    EXPECT_TRUE(fitsWithin(139, [&] { s.reserve(100); }));
    EXPECT_EQ(s.capacity(), 122);
    EXPECT_EQ(s.blockSize(), 139);
    const char* text = s.c_str();
    s.reserve(5);
    s.reserve(121);
    EXPECT_EQ(s.c_str(), text) << "the capacity exceeds both";
    s.reserve(122);
    EXPECT_EQ(s.capacity(), 147); // 122 + (139 >> 3) + 8

    // A block grows only when the capacity is not above the length needed: 9 characters fit
    // the empty block, 10 do not (10 + 3 + 8 = 21).
    TrnString nine("123456789");
    EXPECT_EQ(nine.capacity(), 10);
    TrnString ten("1234567890");
    EXPECT_EQ(ten.capacity(), 21);
    TrnString copy(ten);
    EXPECT_EQ(copy.capacity(), 21);
    EXPECT_STREQ(copy.c_str(), "1234567890");
}

TEST_F(Strings, GrowthKeepsTheText) {
    TrnString s("abc");
    s.reserve(50);
    EXPECT_STREQ(s.c_str(), "abc");
    EXPECT_EQ(s.length(), 3);
    const std::string longText(300, 'x');
    s.append(longText.c_str());
    EXPECT_EQ(s.length(), 303);
    EXPECT_EQ(std::string(s.c_str()), "abc" + longText);
}

TEST_F(Strings, OwnTextInAssignAppendAndFormat) {
    TrnString s("abcdef");
    s.assign(s.c_str());
    EXPECT_STREQ(s.c_str(), "abcdef");
    s.assign(s.c_str() + 2);
    EXPECT_STREQ(s.c_str(), "cdef");
    EXPECT_EQ(s.length(), 4);

    s.append(s.c_str()); // 8 characters: within the block
    EXPECT_STREQ(s.c_str(), "cdefcdef");
    s.appendString(s); // 16: the block grows under the text being appended
    EXPECT_STREQ(s.c_str(), "cdefcdefcdefcdef");
    EXPECT_EQ(s.length(), 16);

    TrnString f("ab");
    f.format("%s-%s", f.c_str(), f.c_str());
    EXPECT_STREQ(f.c_str(), "ab-ab");
    f.format("%s+%s+%s", f.c_str(), f.c_str(), f.c_str()); // grows
    EXPECT_STREQ(f.c_str(), "ab-ab+ab-ab+ab-ab");
    EXPECT_EQ(f.length(), 17);
    f.format("%d", 42);
    EXPECT_STREQ(f.c_str(), "42");
    EXPECT_EQ(f.length(), 2);
}

TEST_F(Strings, EditingOperations) {
    struct Replace {
        const char* text;
        const char* pattern;
        const char* replacement;
        int count;
        const char* result;
    };
    const Replace replaces[] = {
        {"a.b.c", ".", "::", 2, "a::b::c"},
        {"aaaa", "aa", "a", 2, "aa"}, // left to right, no overlap
        {"aaa", "aa", "", 1, "a"},
        {"abc", "x", "y", 0, "abc"},
        {"abc", "", "y", 0, "abc"},
        {"abc", nullptr, "y", 0, "abc"},
        {"abc", "b", nullptr, 0, "abc"},
        {"C:\\maps\\a", "\\", "/", 2, "C:/maps/a"},
    };
    for (const Replace& r : replaces) {
        TrnString s(r.text);
        EXPECT_EQ(s.replace(r.pattern, r.replacement), r.count) << r.text;
        EXPECT_STREQ(s.c_str(), r.result);
        EXPECT_EQ(s.length(), int(std::strlen(r.result)));
    }

    const std::pair<const char*, const char*> cuts[] = {
        {"C:\\maps\\a.kvscan", "C:\\maps"},
        {"C:\\maps\\", "C:\\maps"},
        {"a.kvscan", "a.kvscan"},
        {"\\", ""},
        {"", ""},
    };
    for (auto [text, result] : cuts) {
        TrnString s(text);
        s.cutAtLast('\\');
        EXPECT_STREQ(s.c_str(), result) << text;
        EXPECT_EQ(s.length(), int(std::strlen(result)));
    }

    TrnString t("abcdef");
    t.truncate(100);
    EXPECT_STREQ(t.c_str(), "abcdef");
    t.truncate(4);
    EXPECT_STREQ(t.c_str(), "abcd");
    t.truncate(-3);
    EXPECT_STREQ(t.c_str(), "");
    EXPECT_EQ(t.length(), 0);

    TrnString u;
    std::strcpy(u.data(), "xyz");
    EXPECT_EQ(u.updateLength(-1), 3);
    EXPECT_EQ(u.length(), 3);
    EXPECT_EQ(u.updateLength(1), 1);
    EXPECT_STREQ(u.c_str(), "x");
    EXPECT_EQ(u.updateLength(1000), u.capacity()) << "never past the block";

    TrnString a("ab"), b("cd");
    EXPECT_STREQ((a + b).c_str(), "abcd");
    EXPECT_STREQ(("x" + b).c_str(), "xcd");
    EXPECT_STREQ((a + "y").c_str(), "aby");
    a.append(nullptr);
    a.append("");
    EXPECT_STREQ(a.c_str(), "ab");
    a.assign(nullptr);
    EXPECT_STREQ(a.c_str(), "");
    TrnString fromNull(static_cast<const char*>(nullptr));
    EXPECT_STREQ(fromNull.c_str(), "");
}

TEST_F(Strings, WideConversions) {
    // U+1D11E (musical symbol G clef) is F0 9D 84 9E in UTF-8 and D834 DD1E in UTF-16; é is
    // C3 A9 and 00E9.
    const char16_t wide[] = {u'a', 0xD834, 0xDD1E, 0x00E9, u'b', 0};
    TrnString s(wide);
    EXPECT_STREQ(s.c_str(), "a\xF0\x9D\x84\x9E\xC3\xA9"
                            "b");
    EXPECT_EQ(s.length(), 8);
    EXPECT_EQ(std::u16string(s.wstr()), std::u16string(wide));

    // Invalid UTF-8 bytes travel as U+100000 + byte, two units each: 0xFF is DBC0 DCFF.
    TrnString bad("\xFF"
                  "a\xC3");
    const std::u16string badWide = bad.wstr();
    EXPECT_EQ(badWide, (std::u16string{0xDBC0, 0xDCFF, u'a', 0xDBC0, 0xDCC3}));
    TrnString back(badWide.c_str());
    EXPECT_STREQ(back.c_str(), bad.c_str());

    // A new copy on every call; the empty string gives an empty wide text.
    TrnString e;
    EXPECT_EQ(std::u16string(e.wstr()), u"");
    TrnString n(static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(n.length(), 0);
    EXPECT_STREQ(n.c_str(), "");
    TrnString w("x");
    w.wstr();
    w.assign("yz");
    EXPECT_EQ(std::u16string(w.wstr()), u"yz");

    // assignWide grows for the UTF-8 length + 2: 7 characters fit the empty block, 8 do not.
    TrnString seven, eight;
    seven.assignWide(u"abcdefg");
    eight.assignWide(u"abcdefgh");
    EXPECT_EQ(seven.capacity(), 10);
    EXPECT_EQ(eight.capacity(), 21);
    EXPECT_STREQ(eight.c_str(), "abcdefgh");
    eight.assignWide(nullptr);
    EXPECT_EQ(eight.length(), 0);
}

TEST_F(Strings, RefusedBlockThrowsAndKeepsTheString) {
    TrnString s("keep");
    vallocTesting::failNext(1);
    EXPECT_THROW(s.reserve(1000), KUtils::ExceptionMsg);
    EXPECT_STREQ(s.c_str(), "keep");
    EXPECT_EQ(s.length(), 4);
}

} // namespace

/*
 * Checks the conversions between UTF-8 and UTF-16, the two holder classes built on them and the
 * file functions that take UTF-8 names. The table tests go through toWide and toUtf8, which count
 * first and then convert into a buffer of exactly the needed size, while hex makes UTF-16 results
 * readable in a failure message. Tight capacities, refused allocations and null inputs are outside
 * what those helpers exercise, so the other tests call the functions and holders directly.
 */
#include "core/text_encoding.h"

#include "core/char_string.h"

#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// The first call, without a destination, only counts; the second must report the same count when
// it really writes. The buffer is filled with FFFF beforehand, so a zero at index count can only
// be a terminator the conversion wrote.
std::u16string toWide(const std::string& bytes) {
    const int count = utf8ToWide(bytes.c_str(), nullptr, 0);
    std::u16string out(size_t(count) + 1, u'\xFFFF');
    EXPECT_EQ(utf8ToWide(bytes.c_str(), out.data(), count + 1), count);
    EXPECT_EQ(out[size_t(count)], 0) << "terminated";
    // Drops the terminator's slot, which would otherwise count as a unit of the string in
    // comparisons.
    out.resize(size_t(count));
    return out;
}

// Same two calls as toWide in the other direction; the 7F filler plays the part of FFFF.
std::string toUtf8(const std::u16string& units) {
    const int count = wideToUtf8(units.c_str(), nullptr, 0);
    std::string out(size_t(count) + 1, '\x7F');
    EXPECT_EQ(wideToUtf8(units.c_str(), out.data(), count + 1), count);
    EXPECT_EQ(out[size_t(count)], 0) << "terminated";
    out.resize(size_t(count));
    return out;
}

// A unit has at most four hex digits, so a separator, the digits and the terminator take 6 of the
// 8 bytes in buf.
std::string hex(const std::u16string& units) {
    std::string out;
    char buf[8];
    for (char16_t u : units) {
        std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", unsigned(u));
        out += buf;
    }
    return out;
}

} // namespace

// An invalid byte FF becomes U+1000FF. Less 10000 that is F00FF: the upper ten bits, 3C0, give
// DBC0 and the lower ten, 0FF, give DCFF. Valid UTF-8 for U+100000 to U+1000FF has to be escaped
// byte by byte as well, or it would come back as a single byte.
TEST(Utf8ToWide, ValidEscapedAndSurrogateForms) {
    struct Case {
        const char* what;
        std::string utf8;
        const char* units;
        bool roundTrip; // converting back gives the same bytes
    };
    // Some literals are cut in two because a hex escape takes in every hex digit after it: without
    // the cut, the letter B after \xFF would become part of the escape.
    const Case cases[] = {
        {"ascii", "AZ", "0041 005A", true},
        {"invalid byte between letters",
         "A\xFF"
         "B",
         "0041 DBC0 DCFF 0042", true},
        {"two-byte form", "\xC3\xA9", "00E9", true},
        {"three-byte form", "\xE2\x82\xAC", "20AC", true},
        {"U+1F600", "\xF0\x9F\x98\x80", "D83D DE00", true},
        {"overlong C0 80", "\xC0\x80", "DBC0 DCC0 DBC0 DC80", true},
        {"overlong E0 80 AF", "\xE0\x80\xAF", "DBC0 DCE0 DBC0 DC80 DBC0 DCAF", true},
        {"truncated E2 82 then A",
         "\xE2\x82"
         "A",
         "DBC0 DCE2 DBC0 DC82 0041", true},
        {"truncated at the end", "\xE2\x82", "DBC0 DCE2 DBC0 DC82", true},
        {"lone continuation", "\x80", "DBC0 DC80", true},
        {"eight leading ones", "\xFF", "DBC0 DCFF", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "DBC0 DCF4 DBC0 DC90 DBC0 DC80 DBC0 DC80", true},
        {"escape range U+100041", "\xF4\x80\x81\x81", "DBC0 DCF4 DBC0 DC80 DBC0 DC81 DBC0 DC81",
         true},
        {"U+1000FF is escaped too", "\xF4\x80\x83\xBF", "DBC0 DCF4 DBC0 DC80 DBC0 DC83 DBC0 DCBF",
         true},
        {"U+100100 is not", "\xF4\x80\x84\x80", "DBC0 DD00", true},
        {"three-byte surrogate accepted", "\xED\xA0\x80", "D800", true},
        {"five-byte form", "\xF8\x88\x80\x80\x80",
         "DBC0 DCF8 DBC0 DC88 DBC0 DC80 DBC0 DC80 DBC0 DC80", true},
    };
    for (const Case& c : cases) {
        const std::u16string wide = toWide(c.utf8);
        EXPECT_EQ(hex(wide), c.units) << c.what;
        if (c.roundTrip) {
            EXPECT_EQ(toUtf8(wide), c.utf8) << c.what;
        }
    }
}

// A surrogate without its partner is written as a three-byte form of its own, so D800 gives ED A0
// 80. A proper pair is combined first: D83D DE00 is 10000 + (3D << 10) + 200 = 1F600, which takes
// four bytes.
TEST(WideToUtf8, LoneSurrogatesAndPairs) {
    struct Case {
        const char* what;
        std::u16string units;
        std::string utf8;
    };
    const Case cases[] = {
        {"lone high surrogate", u"\xD800", "\xED\xA0\x80"},
        {"two low surrogates", u"\xDC00\xDC01", "\xED\xB0\x80\xED\xB0\x81"},
        {"high then letter",
         u"\xD83D"
         u"A",
         "\xED\xA0\xBD"
         "A"},
        {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"U+07FF and U+0800", u"\x07FF\x0800", "\xDF\xBF\xE0\xA0\x80"},
        {"escaped byte", u"\xDBC0\xDC9C", "\x9C"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toUtf8(c.units), c.utf8) << c.what;
    }
}

TEST(Utf8ToWide, FullDestinationEndsEarly) {
    char16_t out[8];
    // A pair needs two units and room beyond them.
    std::fill(std::begin(out), std::end(out), u'\xFFFF');
    // After A one unit is produced, and the pair would need 1 + 2 < 3, which fails. The conversion
    // stops there, and the terminator still fits at index 1.
    EXPECT_EQ(utf8ToWide("A\xF0\x9F\x98\x80", out, 3), 1);
    EXPECT_EQ(out[0], u'A');
    EXPECT_EQ(out[1], 0);
    std::fill(std::begin(out), std::end(out), u'\xFFFF');
    // Single units may fill the destination to its last slot, unlike pairs, and then no terminator
    // is written.
    EXPECT_EQ(utf8ToWide("ABCD", out, 2), 2);
    EXPECT_EQ(out[2], u'\xFFFF') << "no terminator without room";
    // Capacity 0 must write nothing, so out[0] still holds the A of the call before.
    EXPECT_EQ(utf8ToWide("ABCD", out, 0), 0);
    EXPECT_EQ(out[0], u'A');
    EXPECT_EQ(utf8ToWide(nullptr, nullptr, 0), 0);

    char bytes[8];
    std::fill(std::begin(bytes), std::end(bytes), '\x7F');
    // "A" then the three bytes of U+20AC, written only while produced + 2 < capacity.
    EXPECT_EQ(wideToUtf8(u"A\x20AC", bytes, 3), 1);
    EXPECT_EQ(bytes[1], 0);
    std::fill(std::begin(bytes), std::end(bytes), '\x7F');
    // Here 1 + 2 < 4 holds, so the three bytes go in and use up the capacity; index 4 lies outside
    // it and must keep its filler.
    EXPECT_EQ(wideToUtf8(u"A\x20AC", bytes, 4), 4);
    EXPECT_EQ(bytes[4], '\x7F') << "no terminator without room";
    EXPECT_EQ(wideToUtf8(u"A\x20AC", bytes, 5), 4);
    EXPECT_EQ(bytes[4], 0);
}

TEST(Utf8WideString, ConvertsOnceEitherWay) {
    Utf8WideString fromUtf8("h\xC3\xA9!");
    // One byte for h, two for U+00E9, one for the exclamation mark and one for the terminator; the
    // UTF-16 form below needs one unit less.
    EXPECT_EQ(fromUtf8.getUtf8Length(), 5);
    const char16_t* wide = fromUtf8.getWide();
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), u"h\u00E9!");
    EXPECT_EQ(fromUtf8.getWideLength(), 4);
    EXPECT_EQ(fromUtf8.getWide(), wide) << "converted once";

    const char16_t text[] = u"\xD83D\xDE00x";
    Utf8WideString fromWide(text);
    EXPECT_EQ(fromWide.getWide(), text) << "the caller's text is referenced";
    EXPECT_STREQ(fromWide.getUtf8(), "\xF0\x9F\x98\x80x");
    EXPECT_EQ(fromWide.getUtf8Length(), 6);

    Utf8WideString none(static_cast<const char*>(nullptr));
    EXPECT_EQ(none.getWide(), nullptr);
    EXPECT_EQ(none.getUtf8(), nullptr);
}

TEST(Utf8WideString, RefusedCopyYieldsNull) {
    Utf8WideString holder("abc");
    vallocTesting::failNext(1);
    EXPECT_EQ(holder.getWide(), nullptr);
    vallocTesting::reset();
    // A refused allocation is not remembered as the result: the same holder converts on the next
    // call.
    EXPECT_NE(holder.getWide(), nullptr);
}

TEST(FileFunctions, OpenAndExistenceByUtf8Name) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kova-utf8-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string name = (dir / "gr\xC3\xBC\xC3\x9F"
                                    ".txt")
                                 .string();
    FILE* f = fopenUtf8(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    EXPECT_TRUE(fileExistsUtf8(name.c_str()));
    EXPECT_TRUE(fileExistsUtf8(dir.string().c_str())) << "folders count";
    EXPECT_FALSE(fileExistsUtf8((dir / "none").string().c_str()));
    EXPECT_FALSE(fileExistsUtf8(nullptr));
    // Cleared first, so that the ENOENT checked below must come from this open and not from an
    // earlier call.
    errno = 0;
    EXPECT_EQ(fopenUtf8((dir / "none").string().c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::filesystem::remove_all(dir);
}

TEST(Utf8WideString, OverACharStringAndBackToOne) {
    const CharString s("a\xC3\xA9");
    Utf8WideString holder(s);
    EXPECT_EQ(holder.getUtf8(), s.ptr()) << "referenced, not copied";
    EXPECT_EQ(holder.getUtf8Length(), 4);
    EXPECT_EQ(std::u16string(holder.getWide()), u"a\u00E9");
    const CharString same = holder.toCharString();
    EXPECT_STREQ(same.ptr(), s.ptr());
    EXPECT_NE(same.ptr(), s.ptr()) << "a string of its own";

    const char16_t text[] = u"x\u00E9";
    Utf8WideString fromWide(text);
    const CharString back = fromWide.toCharString();
    EXPECT_STREQ(back.ptr(), "x\xC3\xA9");
    // toCharString left its converted form in the holder: the length is known before getUtf8 is
    // called, as x, two bytes and the terminator.
    EXPECT_EQ(fromWide.getUtf8Length(), 4);
    const char* kept = fromWide.getUtf8();
    EXPECT_STREQ(fromWide.toCharString().ptr(), "x\xC3\xA9");
    EXPECT_EQ(fromWide.getUtf8(), kept) << "converted once";

    // The braces matter: with parentheses around CharString() this line would declare a function
    // instead of an object.
    Utf8WideString none{CharString()};
    EXPECT_EQ(none.toCharString().ptr(), nullptr);
    EXPECT_EQ(none.getWide(), nullptr);
}

TEST(MultiByteToWideText, InlineHeapAndCodePages) {
    // The two sides of the inline limit: 127 characters and the terminator fill the 128 units
    // exactly, 128 characters need 129 and go to the heap.
    const std::string s127(127, 'a'), s128(128, 'b');
    MultiByteToWide inlined(s127.c_str(), 65001);
    EXPECT_FALSE(inlined.onHeap());
    EXPECT_EQ(std::u16string(inlined.text()), std::u16string(127, u'a'));
    MultiByteToWide heap(s128.c_str(), 0);
    EXPECT_TRUE(heap.onHeap());
    EXPECT_EQ(std::u16string(heap.text()), std::u16string(128, u'b'));
    MultiByteToWide other("abc", 1252);
    ASSERT_NE(other.text(), nullptr);
    EXPECT_EQ(other.text()[0], u'\0');
    MultiByteToWide none(nullptr, 65001);
    EXPECT_EQ(none.text()[0], u'\0');
    // "é" and an invalid byte: the byte travels as the escape pair of U+100000 + b.
    MultiByteToWide mixed("\xC3\xA9\xFF", 65001);
    const char16_t want[] = {0x00E9, char16_t(0xDBC0), char16_t(0xDC00 + 0xFF), 0};
    EXPECT_EQ(std::u16string(mixed.text()), std::u16string(want));
}

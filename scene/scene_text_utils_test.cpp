/*
 * Checks the scene text helpers: environment expansion, replacing, splitting, decimal points,
 * padded numbers, frame patterns and UTF-16 copies. Most tests run a table of inputs and expected
 * texts through one helper and name the failing input in the message. The rest cover null strings,
 * bounds and writes past a buffer's end. Environment variables and the numeric locale belong to
 * the whole process, so the tests that change them put them back afterwards.
 */
#include "scene/scene_text_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace KUtils;

namespace {

// Gives a null string a visible form, so that the tables can tell null from empty.
std::string text(const CharString& s) {
    return s.ptr() ? s.ptr() : "<null>";
}

class EnvironmentExpansion : public ::testing::Test {
protected:
    // The values cover a plain value, a name reached by nesting, a value holding a reference, and
    // two that refer to themselves and would never settle.
    void SetUp() override {
        ::unsetenv("KOVA_T_UNSET");
        ::setenv("KOVA_T_B", "X", 1);
        ::setenv("KOVA_T_A_X", "nested", 1);
        ::setenv("KOVA_T_REF", "[${KOVA_T_B}]", 1);
        ::setenv("KOVA_T_SELF", "a${KOVA_T_SELF}", 1);
        ::setenv("KOVA_T_TWICE", "${KOVA_T_TWICE}${KOVA_T_TWICE}", 1);
    }
    void TearDown() override {
        for (const char* name :
             {"KOVA_T_B", "KOVA_T_A_X", "KOVA_T_REF", "KOVA_T_SELF", "KOVA_T_TWICE"}) {
            ::unsetenv(name);
        }
    }
    static std::string expand(const char* in) {
        CharString s(in);
        expandEnvironmentVariables(s);
        return text(s);
    }
};

} // namespace

TEST_F(EnvironmentExpansion, ReferencesNestAndUnsetOnesVanish) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A '}' closes the nearest "${" before it, so the inner reference goes first:
    // "${KOVA_T_A_${KOVA_T_B}}" becomes "${KOVA_T_A_X}" and then "nested".
    const Case cases[] = {
        {"${KOVA_T_UNSET}x", "x"},
        {"${}", ""},
        {"a${}b", "ab"},
        {"${KOVA_T_B}/${KOVA_T_B}.kvscene", "X/X.kvscene"},
        {"${KOVA_T_A_${KOVA_T_B}}/y", "nested/y"},
        // A value holding a reference is expanded by a later pass.
        {"${KOVA_T_REF}", "[X]"},
        // The first '}' has no "${" before it: nothing is expanded.
        {"a}${KOVA_T_B}", "a}${KOVA_T_B}"},
        {"no references", "no references"},
        {"${KOVA_T_B", "${KOVA_T_B"},
        {"$KOVA_T_B}", "$KOVA_T_B}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand(c.in), c.out) << c.in;
    }
}

TEST_F(EnvironmentExpansion, SelfReferencesStopWithinBounds) {
    // Each pass adds an 'a' and keeps the reference: the pass bound ends it.
    const std::string self = expand("${KOVA_T_SELF}");
    // 64 passes add one 'a' apiece, and the reference that the last pass brought in stays as text.
    EXPECT_EQ(self, std::string(64, 'a') + "${KOVA_T_SELF}");
    // The text doubles with every pass: the length bound ends it.
    const std::string twice = expand("${KOVA_T_TWICE}");
    // The reference is 15 characters long, so whole doublings reach 245760, 491520, 983040 and
    // 1966080; only the middle two lie within these limits.
    EXPECT_LE(twice.size(), size_t(1) << 20);
    EXPECT_GT(twice.size(), size_t(1) << 18);
}

TEST_F(EnvironmentExpansion, NullStringStaysNull) {
    CharString s;
    expandEnvironmentVariables(s);
    EXPECT_EQ(s.ptr(), nullptr);
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* out;
    };
    // Replaced text is not searched again: "aaa" with "a" to "aa" ends at six letters, and "aaaa"
    // with "aa" to "a" gives "aa", not "a".
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa"}, {"abcabc", "bc", "X", "aXaX"}, {"aaaa", "aa", "a", "aa"},
        {"a-b-c", "-", "", "abc"},    {"abc", "x", "y", "abc"},      {"abc", "abc", "", ""},
        {"abc", "", "y", "abc"}, // empty pattern: unchanged
    };
    for (const Case& c : cases) {
        CharString s(c.text);
        replaceAll(s, c.pattern, c.replacement);
        EXPECT_EQ(text(s), c.out) << c.text << " / " << c.pattern;
    }
}

// Changing a copy must not show through in the string it was copied from.
TEST(ReplaceAll, LeavesOtherOwnersOfTheTextAlone) {
    CharString a("x.y");
    CharString b = a;
    replaceAll(b, ".", "/");
    EXPECT_EQ(text(a), "x.y");
    EXPECT_EQ(text(b), "x/y");
}

TEST(SplitAtFirstOf, SplitsAroundTheFirstMember) {
    struct Case {
        const char* in;
        const char* first;
        const char* second;
    };
    // Only the first separator is dropped, later ones stay in the second part. Null and empty
    // differ: a leading separator makes the first part null, a trailing one makes the second part
    // empty, and without a separator the second part is null.
    const Case cases[] = {
        {"key value more", "key", "value more"},
        {" lead", "<null>", "lead"},
        {"tail\t", "tail", ""},
        {"none", "none", "<null>"},
        {"", "", "<null>"},
    };
    for (const Case& c : cases) {
        const CharStringPair pair = CharStringPair::splitAtFirstOf(c.in, whitespaceSet());
        EXPECT_EQ(text(pair.first), c.first) << '"' << c.in << '"';
        EXPECT_EQ(text(pair.second), c.second) << '"' << c.in << '"';
    }
}

TEST(WhitespaceSet, HoldsExactlyTheSixCControlAndSpaceCharacters) {
    const CharSet& set = whitespaceSet();
    // The count together with the six lookups below rules out any further member.
    EXPECT_EQ(set.count(), 6u);
    for (char c : {' ', '\t', '\n', '\r', '\v', '\f'}) {
        EXPECT_TRUE(set.test(static_cast<unsigned char>(c))) << int(c);
    }
}

namespace {

// Selects a locale whose decimal point is ','; the build generates one for the tests.
bool useCommaLocale() {
#ifdef KOVA_TEST_LOCPATH
    ::setenv("LOCPATH", KOVA_TEST_LOCPATH, 1);
#endif
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
        // A locale that loads is not enough; its decimal point has to be the comma the test relies
        // on.
        if (std::setlocale(LC_NUMERIC, name) &&
            std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
            return true;
        }
    }
    return false;
}

// A destructor does the restoring, so it also happens when a failed ASSERT leaves the test early.
struct CLocaleAfterwards {
    ~CLocaleAfterwards() {
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
    }
};

} // namespace

TEST(ToLocaleDecimal, WritesTheLocalesDecimalPoint) {
    char out[16];
    // Runs before the locale changes: under the "C" locale the comma becomes a point.
    ASSERT_TRUE(toLocaleDecimal("1,5", out, sizeof out));
    EXPECT_STREQ(out, "1.5");

    // Declared before the locale is selected, so that a failure in the next line is covered as
    // well.
    CLocaleAfterwards restore;
    ASSERT_TRUE(useCommaLocale()) << "no locale with a ',' decimal point";
    struct Case {
        const char* in;
        const char* out;
    };
    // Only the first point or comma is converted, so "1.2.3" becomes "1,2.3".
    const Case cases[] = {{"1.5", "1,5"},     {"1,5", "1,5"}, {".5e3", ",5e3"},
                          {"1.2.3", "1,2.3"}, {"42", "42"},   {"", ""}};
    for (const Case& c : cases) {
        ASSERT_TRUE(toLocaleDecimal(c.in, out, sizeof out)) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(ToLocaleDecimal, StaysWithinTheDestination) {
    // A guard byte after the capacity shows any write past it.
    char out[8];
    std::memset(out, '#', sizeof out);
    // Capacity counts the terminator: 6 leaves room for five characters, and the false result
    // reports the cut.
    EXPECT_FALSE(toLocaleDecimal("123.4567", out, 6));
    EXPECT_STREQ(out, "123.4");
    EXPECT_EQ(out[6], '#');

    std::memset(out, '#', sizeof out);
    // Five characters and the terminator fill the capacity exactly, which still counts as a fit.
    EXPECT_TRUE(toLocaleDecimal("12.34", out, 6));
    EXPECT_STREQ(out, "12.34");

    std::memset(out, '#', sizeof out);
    // Capacity 0 leaves the buffer untouched, while capacity 1 has room for the terminator alone.
    EXPECT_FALSE(toLocaleDecimal("1.5", out, 0));
    EXPECT_EQ(out[0], '#');
    EXPECT_FALSE(toLocaleDecimal("1.5", out, 1));
    EXPECT_EQ(out[0], '\0');
}

TEST(FormatPaddedInt, FieldsSignsAndDroppedDigits) {
    struct Case {
        int value;
        int width;
        bool zeroPad;
        const char* out;
    };
    // The sign takes one place of the width, so -5 in 4 places gives "-005". Width 0 means as wide
    // as needed. The lowest int is written as a subtraction because 2147483648 does not fit an
    // int, and it has no positive int counterpart either.
    const Case cases[] = {
        {7, 4, true, "0007"},
        {-5, 3, false, " -5"},
        {-5, 4, true, "-005"},
        {123456, 4, true, "3456"}, // leading digits dropped
        {-1234, 4, true, "1234"},  // digits fill the field: no sign
        {-123, 4, false, "-123"},
        {0, 3, false, "  0"},
        {-7, 0, false, "-7"},
        {2147483647, 0, true, "2147483647"},
        {-2147483647 - 1, 0, false, "-2147483648"},
        {-2147483647 - 1, 12, true, "-02147483648"},
    };
    for (const Case& c : cases) {
        char out[16];
        formatPaddedInt(c.value, out, c.width, c.zeroPad);
        EXPECT_STREQ(out, c.out) << c.value << " width " << c.width;
    }
}

TEST(ExpandFramePattern, ReplacesEveryPlaceholder) {
    struct Case {
        const char* pattern;
        int frame;
        const char* out;
    };
    // The forms with a leading 0 pad with zeros, the others with spaces, and a number too long
    // loses its leading digits. Text that only resembles a placeholder is copied as it is.
    const Case cases[] = {
        {"name.%04d.kvmesh", 7, "name.0007.kvmesh"},
        {"name<frame3>.kvmesh", -5, "name -5.kvmesh"},
        {"name<frame04>.kvmesh", -5, "name-005.kvmesh"},
        {"%5u", 123456, "23456"},
        {"%05u", 42, "00042"},
        {"%3u", -1, "295"}, // the frame as unsigned: 4294967295
        {"%u", 42, ""},     // width 0 gives nothing
        {"100%%", 3, "100%%"},
        {"%d_%i_%D_%I", -3, "-3_-3_-3_-3"},
        {"<frame>", 12, "12"},
        {"a%99d", 1, "a           1"}, // width capped at 12
        {"f%x<fram<frame2", 1, "f%x<fram<frame2"},
        {"%", 1, "%"},
        {"%4d-%4d", 1, "   1-   1"},
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(expandFramePattern(c.pattern, c.frame)), c.out) << c.pattern;
    }
    // A null pattern gives a null string, unlike the empty pattern in the table, which gives an
    // empty one.
    EXPECT_EQ(expandFramePattern(nullptr, 1).ptr(), nullptr);
}

TEST(Utf8ToWideBuffer, CopiesWhatFitsAndTerminates) {
    struct Case {
        const char* source;
        int capacity;
        std::u16string out;
        int result;
    };
    // The result counts UTF-16 units with the terminator: the three units of the first text give
    // 4, and capacity 3 keeps two units and returns 3. A null source acts like an empty one.
    const Case cases[] = {
        {"h\xC3\xA9!", 8, u"h\u00E9!", 4},
        {"h\xC3\xA9!", 3, u"h\u00E9", 3},
        {"\xF0\x9F\x98\x80", 2, u"\xD83D", 2}, // cut inside a pair, as the units come
        {"abc", 1, u"", 1},
        {"", 4, u"", 1},
        {nullptr, 4, u"", 1},
    };
    for (const Case& c : cases) {
        // Must stay larger than the largest capacity in the table, 8, because out[c.capacity] is
        // read below.
        char16_t out[10];
        std::fill(std::begin(out), std::end(out), u'#');
        EXPECT_EQ(utf8ToWideBuffer(out, c.source, c.capacity), c.result);
        EXPECT_EQ(std::u16string(out), c.out);
        EXPECT_EQ(out[c.capacity], u'#') << "nothing past the capacity";
    }
    char16_t untouched[2] = {u'#', u'#'};
    // With no room even for a terminator, the result is 0 and nothing is written.
    EXPECT_EQ(utf8ToWideBuffer(untouched, "abc", 0), 0);
    EXPECT_EQ(untouched[0], u'#');
}

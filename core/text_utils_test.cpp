/*
 * Runs the string helpers of KUtils through tables of inputs and expected results, one loop per
 * table, and streams the input into the failure message so that the failing row can be found.
 * Helpers that write in place get a fresh writable copy for each row. The rows fix edge behaviour:
 * null and empty text, limits below one, buffers without a terminator and overlapping matches. The
 * sort is instead checked on random records against std::sort. No test leaves state for another,
 * so their order does not matter.
 */
#include "core/text_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace KUtils;

// The answer is the number of characters taken from both ends together. "  a b \t" loses two in
// front and two behind, which makes 4, and keeps its inner space. Text that is all blanks counts
// each character once, so " \t \n" gives 4 and not 8.
TEST(TrimWhitespace, BothEndsInPlace) {
    struct Case {
        const char* text;
        const char* trimmed;
        int removed;
    };
    const Case cases[] = {
        {"  a b \t", "a b", 4}, {" \tab c\n", "ab c", 3}, {"\r\n\v\fx\f", "x", 5},
        {"none", "none", 0},    {" \t \n", "", 4},        {"", "", 0},
    };
    for (const Case& c : cases) {
        std::string buffer = c.text;
        EXPECT_EQ(trimWhitespace(buffer.data()), c.removed) << c.text;
        // The std::string still has its old length after the trim, so the comparison goes through
        // c_str() and stops at the terminator that the trim moved forward.
        EXPECT_STREQ(buffer.c_str(), c.trimmed) << c.text;
    }
    EXPECT_EQ(trimWhitespace(nullptr), 0);
}

// A ".." removes the segment before it, but where nothing is left to remove it stays: in
// "a\..\..\b" the first one cancels "a" and the second remains, giving "../b". A leading "." is
// kept and is not cancelled by "..", while a "." further on is dropped. A trailing separator goes
// too, except when the path is just "/".
TEST(ResolveDotSegments, EitherSeparatorInSlashOut) {
    struct Case {
        const char* path;
        const char* resolved;
    };
    const Case cases[] = {
        {"a\\b\\..\\c", "a/c"},
        {"a/./b", "a/b"},
        {".\\a\\.\\b", "./a/b"},
        {"./../a", "./../a"},
        {"..\\..\\a", "../../a"},
        {"a\\..\\..\\b", "../b"},
        {"a\\b\\.", "a/b"},
        {"a\\b\\..", "a"},
        {"a\\b\\", "a/b"},
        {"C:\\dir\\sub\\..\\file.png", "C:/dir/file.png"},
        {"\\\\server\\share\\x\\..\\y", "//server/share/y"},
        {"/abs/./x/../y/", "/abs/y"},
        {"/", "/"},
        {".", "."},
        {"a/..", ""},
    };
    for (const Case& c : cases) {
        CharString path(c.path);
        resolveDotSegments(path);
        EXPECT_STREQ(path.c_str(), c.resolved) << c.path;
    }
}

// Resolving works in place, so a copy that shared its text with the original would change both.
// The original is therefore checked after the copy has been resolved.
TEST(ResolveDotSegments, UnsharesAndLeavesEmptyAlone) {
    CharString original("a/../b");
    CharString shared(original);
    resolveDotSegments(shared);
    EXPECT_STREQ(shared.c_str(), "b");
    EXPECT_STREQ(original.c_str(), "a/../b");
    CharString empty;
    resolveDotSegments(empty);
    // An empty string without a buffer must come back without one; c_str() could not tell that
    // apart from an allocated empty text.
    EXPECT_EQ(empty.ptr(), nullptr);
}

// A drive letter with its colon is enough, even with nothing after it. A single leading slash
// counts as absolute, but a backslash counts only when a second backslash follows, so "\single"
// and "\/mixed" are relative.
TEST(IsAbsolutePath, DriveDoubleSeparatorOrLeadingSlash) {
    struct Case {
        const char* path;
        bool absolute;
    };
    const Case cases[] = {
        {"C:\\x", true},      {"c:", true},        {"\\\\server\\x", true},
        {"//server/x", true}, {"/usr/x", true},    {"/", true},
        {"\\single", false},  {"\\/mixed", false}, {"rel\\x", false},
        {"x", false},         {"", false},         {nullptr, false},
        {"./x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << (c.path ? c.path : "null");
    }
}

// Runs of separators and separators at either end add no pieces: "//scene//x///y/" yields three.
// Text without the separator comes back whole as one piece, as "a;b;;c" does when splitting at a
// slash.
TEST(SplitString, EmptyPiecesAreDropped) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"/", {}},
        {"scene", {"scene"}},
        {"scene/x", {"scene", "x"}},
        {"//scene//x///y/", {"scene", "x", "y"}},
        {"a;b;;c", {"a;b;;c"}},
    };
    for (const Case& c : cases) {
        // The entry put in beforehand shows that appending leaves older entries in front. It also
        // shifts the pieces by one place, hence the count plus 1 and the index i + 1 below, while
        // the returned number covers the new pieces alone.
        KUtils::Table<KUtils::CharString> out;
        out.append(KUtils::CharString("kept"));
        // Appending (bit 0) keeps the entry already there.
        EXPECT_EQ(KUtils::splitString(c.text, '/', out, KUtils::kSplitStringAppend),
                  int(c.pieces.size()))
            << (c.text ? c.text : "(null)");
        // Stops the test on a wrong count, since the loop below would otherwise index past the end
        // of the table.
        ASSERT_EQ(out.count(), int(c.pieces.size()) + 1);
        EXPECT_STREQ(out[0].c_str(), "kept");
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_STREQ(out[int(i) + 1].c_str(), c.pieces[i].c_str());
        }
    }
}

// ----------------------------------------------------------------- bounded texts and numbers

TEST(TextHelpers, CompareParseAndReplaceTable) {
    // The result is the difference of the first two characters that differ, not just a sign. A
    // limit of 2 ends the comparison before 'c' meets 'd'.
    EXPECT_EQ(compareN("abc", "abd", 2), 0);
    EXPECT_EQ(compareN("abc", "abd", 3), -1) << "c minus d";
    EXPECT_EQ(compareN("x", "y", 0), -1) << "the first characters are always compared";
    EXPECT_EQ(compareN("x", "y", -5), -1);
    EXPECT_EQ(compareN("ab", "ab", 100), 0) << "stops at equal terminators";
    // As signed 8-bit values the bytes are -1 and 1, so the difference is -2; an unsigned
    // comparison would give 254.
    EXPECT_EQ(compareN("a\xff", "a\x01", 2), -2) << "signed 8-bit differences";
    // The shorter text takes part with its terminator: 0 minus 'b'.
    EXPECT_EQ(compareN("a", "ab", 5), -'b');
    EXPECT_EQ(compareN(nullptr, "", 3), 0);

    struct Parse {
        const char* text;
        int value;
    };
    // Blanks are skipped in front only, and the number has to reach the end of the text: "12a" and
    // "7 " both give 0. A result of 0 therefore does not tell a zero from text that could not be
    // read.
    const Parse parses[] = {
        {"  -42", -42},
        {"+7", 7},
        {"-+7", 7},
        {"12a", 0},
        {"", 0},
        {"-", 0},
        {"+-7", 0},
        {"7 ", 0},
        {"\t\n\v\f\r 9", 9},
        {"0042", 42},
        {"2147483647", 2147483647},
        {"4294967297", 1} /* wraps modulo 2^32 */,
        {"-2147483648", int(0x80000000u)},
    };
    for (const Parse& p : parses) {
        EXPECT_EQ(parseInt(p.text), p.value) << '"' << p.text << '"';
    }
    EXPECT_EQ(parseInt(nullptr), 0);

    // The texts are char arrays because the characters are replaced in place, which a string
    // literal would not allow.
    char path[] = "a/b\\c";
    EXPECT_EQ(replaceCharsOf(path, "/\\", '_'), 2);
    EXPECT_STREQ(path, "a_b_c");
    char kept[] = "a/b";
    // -1 stands for a request that cannot be carried out: an empty or null set of characters, or 0
    // as the replacement. The text stays as it was. Null or empty text is no error and answers 0
    // replacements.
    EXPECT_EQ(replaceCharsOf(kept, "", '_'), -1);
    EXPECT_EQ(replaceCharsOf(kept, nullptr, '_'), -1);
    EXPECT_EQ(replaceCharsOf(kept, "/", 0), -1);
    EXPECT_STREQ(kept, "a/b");
    char empty[] = "";
    EXPECT_EQ(replaceCharsOf(empty, "/", '_'), 0);
    EXPECT_EQ(replaceCharsOf(nullptr, "/", '_'), 0);
}

// The answers run from 0 to 3: 0 for a buffer that cannot be used, 1 when nothing was added, 2
// when the text was cut to fit, 3 when all of it went in. The size covers the whole buffer with
// its terminator, so "ab" in 4 bytes has room for one more character and becomes "abx".
TEST(TextHelpers, AppendBoundedStaysInsideTheBuffer) {
    struct Case {
        // Built with an explicit length, because the zeros inside the contents would otherwise end
        // the string early.
        std::string contents; // what the buffer holds, terminator included where there is one
        int size;
        const char* text;
        int answer;
        const char* result;
    };
    const Case cases[] = {
        {std::string("abc\0", 4), 4, "xyz", 1, "abc"}, // no free byte
        {std::string("ab\0\0", 4), 4, "xyz", 2, "abx"},
        {std::string("\0\0\0\0\0\0", 6), 6, "hi", 3, "hi"},
        {std::string("a\0\0\0", 4), 4, nullptr, 1, "a"},
        {std::string("abcd", 4), 4, "x", 0, nullptr}, // no terminator within the size
    };
    for (const Case& c : cases) {
        // Exactly size bytes on the heap, so that ASan sees any access past them.
        auto buffer = std::make_unique<char[]>(size_t(c.size));
        std::memcpy(buffer.get(), c.contents.data(), size_t(c.size));
        EXPECT_EQ(appendBounded(buffer.get(), c.text, c.size), c.answer) << c.contents;
        // A null result marks the row without a terminator. EXPECT_STREQ would read past the end
        // of that buffer, so its bytes are compared by size instead.
        if (c.result) {
            EXPECT_STREQ(buffer.get(), c.result);
        } else {
            EXPECT_EQ(std::string(buffer.get(), size_t(c.size)), c.contents) << "unchanged";
        }
    }
    char one[1] = {0};
    // With size 0 not even the terminator lies inside the buffer, so the answer is the same as for
    // a null buffer.
    EXPECT_EQ(appendBounded(one, "x", 0), 0);
    EXPECT_EQ(appendBounded(nullptr, "x", 4), 0);
}

// The separator ends up in neither half, and later ones stay in the second: "a=b=c" gives "a" and
// "b=c". Without a separator the whole text is the first half. Separator 0 gives two empty halves
// even for "abc".
TEST(TextHelpers, SplitAtFirstOf) {
    struct Case {
        const char* text;
        char c;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {"key=value", '=', "key", "value"},
        {"=v", '=', "", "v"},
        {"abc", '=', "abc", ""},
        {"a=b=c", '=', "a", "b=c"},
        {"ab=", '=', "ab", ""},
        {"", '=', "", ""},
        {"abc", 0, "", ""},
    };
    for (const Case& c : cases) {
        const CharStringPair pair = splitAtFirstOf(c.text, c.c);
        EXPECT_STREQ(pair.first.c_str(), c.first) << c.text;
        EXPECT_STREQ(pair.second.c_str(), c.second) << c.text;
    }
    const CharStringPair none = splitAtFirstOf(nullptr, '=');
    EXPECT_TRUE(none.first.isEmpty() && none.second.isEmpty());

    // This overload splits at the first character that belongs to a set, here the tab.
    const CharStringPair blank = CharStringPair::splitAtFirstOf("key\tvalue", whitespaceSet());
    EXPECT_STREQ(blank.first.c_str(), "key");
    EXPECT_STREQ(blank.second.c_str(), "value");
    EXPECT_EQ(whitespaceSet().count(), 6u);
}

// ------------------------------------------------------------------------ pattern replacement

TEST(TextHelpers, ReplacePairs) {
    auto pairsOf = [](std::initializer_list<std::pair<const char*, const char*>> list) {
        Table<CharStringPair> pairs;
        for (const auto& [pattern, replacement] : list) {
            // The new pair is filled through the reference that append returns, before the next
            // append can move the entries.
            CharStringPair& pair = pairs.append(CharStringPair());
            pair.first = pattern;
            pair.second = replacement;
        }
        return pairs;
    };
    struct Case {
        const char* text;
        Table<CharStringPair> pairs;
        const char* result;
    };
    // The search goes on behind each match, so "aaaa" holds "aa" twice and becomes "bb". In the
    // interleaved row "[2]" is found at 4 and 12 and "<1>" at 0 and 8, and the output needs 0, 4,
    // 8, 12. In "abcd" the match of "ab" at 0 covers position 1, where "bc" starts, so "bc" is
    // dropped although it is listed first.
    const Case cases[] = {
        {"a$X$b", pairsOf({{"$X$", "12345"}}), "a12345b"},
        // Positions of the two patterns interleave: the sort puts them back in order.
        {"<1>-[2]-<1>-[2]", pairsOf({{"[2]", "two"}, {"<1>", "one"}}), "one-two-one-two"},
        {"no match", pairsOf({{"$X$", "12345"}}), "no match"},
        {"aaaa", pairsOf({{"aa", "b"}}), "bb"},
        {"xAy", pairsOf({{"A", ""}}), "xy"},
        {"abc", pairsOf({{"", "zzz"}, {"b", "B"}}), "aBc"}, // an empty pattern is skipped
        // Overlapping occurrences of different patterns: the first by position wins.
        {"abcd", pairsOf({{"bc", "1"}, {"ab", "2"}}), "2cd"},
        {"", pairsOf({{"a", "b"}}), ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(replacePairs(c.text, c.pairs).c_str(), c.result) << c.text;
    }
    EXPECT_TRUE(replacePairs(nullptr, pairsOf({{"a", "b"}})).isEmpty());
}

TEST(TextHelpers, SortByPositionMatchesStdSort) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 random(212);
    for (int n = 1; n <= 40; ++n) {
        for (int round = 0; round < 20; ++round) {
            std::vector<PositionRecord> records(static_cast<size_t>(n));
            // Few distinct keys in some rounds, so that equal positions occur; high bits too.
            const uint64_t range = round % 2 ? 5 : ~uint64_t(0);
            for (PositionRecord& r : records) {
                // Odd rounds draw from the keys 0 to 4, so duplicates are common. Every third
                // round adds the top bit, and keys on both sides of that bit would come out in the
                // wrong order if they were compared as signed numbers.
                r.position = random() % range + (round % 3 == 0 ? 0x8000000000000000ull : 0);
                r.index = random();
            }
            std::vector<uint64_t> expected;
            for (const PositionRecord& r : records) {
                expected.push_back(r.position);
            }
            std::sort(expected.begin(), expected.end());
            // Records with equal positions may end in either order, so whole records are compared
            // as a multiset. This still catches an index parted from its position and a record
            // that is lost or doubled.
            std::multiset<std::pair<uint64_t, uint64_t>> before;
            for (const PositionRecord& r : records) {
                before.insert({r.position, r.index});
            }
            // Both bounds are inclusive, so the last one is n - 1, and n = 1 sorts the range from
            // 0 to 0.
            sortByPosition(records.data(), 0, n - 1);
            std::multiset<std::pair<uint64_t, uint64_t>> after;
            for (size_t i = 0; i < records.size(); ++i) {
                ASSERT_EQ(records[i].position, expected[i]) << "n " << n << " at " << i;
                after.insert({records[i].position, records[i].index});
            }
            EXPECT_EQ(before, after) << "records move whole";
        }
    }
    // A sub-range only: the elements around it stay where they are.
    std::vector<PositionRecord> records = {{9, 0}, {5, 1}, {4, 2}, {3, 3}, {0, 4}};
    // Sorts 5, 4, 3 into 3, 4, 5. The outer values 9 and 0 are chosen so that both would move if
    // the sort reached beyond its bounds.
    sortByPosition(records.data(), 1, 3);
    EXPECT_EQ(records[0].position, 9u);
    EXPECT_EQ(records[1].position, 3u);
    EXPECT_EQ(records[3].position, 5u);
    EXPECT_EQ(records[4].position, 0u);
}

TEST(TextHelpers, ZeroFill) {
    unsigned char bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(zeroFill(bytes + 1, 3), 0);
    EXPECT_EQ(bytes[0], 1);
    // The OR is 0 only when all three bytes are; the bytes on either side must keep their 1 and 5.
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
    EXPECT_EQ(bytes[4], 5);
}

TEST(SplitString, FlagsAndCharacterPositions) {
    // Writes a piece without a buffer as "<null>", so that the rows can tell it from an allocated
    // empty text.
    auto texts = [](const Table<CharString>& table) {
        std::vector<std::string> out;
        for (const CharString& s : table) {
            out.push_back(s.ptr() ? s.ptr() : "<null>");
        }
        return out;
    };
    struct Case {
        const char* text;
        int flags;
        int added;
        std::vector<std::string> table; // after a start of {"old"}
    };
    // Without the append flag the pieces replace "old", but null or empty text leaves the table
    // untouched and adds nothing. Kept empty pieces include those at the ends, so ",a," gives
    // three.
    const Case cases[] = {
        {"a,,b", 0, 2, {"a", "b"}},
        {"a,,b", kSplitStringKeepEmpty, 3, {"a", "<null>", "b"}},
        {"a,,b", kSplitStringKeepEmpty | kSplitStringAllocEmpty, 3, {"a", "", "b"}},
        {"a,,b", kSplitStringAppend, 2, {"old", "a", "b"}},
        {",a,", kSplitStringKeepEmpty, 3, {"<null>", "a", "<null>"}},
        {"", 0, 0, {"old"}},
        {nullptr, 0, 0, {"old"}},
    };
    for (const Case& c : cases) {
        Table<CharString> table;
        table.append(CharString("old"));
        EXPECT_EQ(splitString(c.text, ',', table, c.flags), c.added) << c.flags;
        EXPECT_EQ(texts(table), c.table) << (c.text ? c.text : "null") << " flags " << c.flags;
    }
    Table<CharString> allocated;
    splitString("x,,y", ',', allocated, kSplitStringKeepEmpty | kSplitStringAllocEmpty);
    EXPECT_NE(allocated[1].ptr(), nullptr) << "an allocated empty text";

    // Separator 0: a list of terminated strings closed by a second zero.
    const char list[] = "ab\0cd\0\0";
    Table<int, 100> positions;
    // The zero at 2 separates the two strings. The zero at 5 is followed by another, so it closes
    // the list: it is returned as the length and is not stored as a position.
    EXPECT_EQ(findCharPositions(list, 0, positions), 5);
    ASSERT_EQ(positions.count(), 1);
    EXPECT_EQ(positions[0], 2);
    Table<CharString> strings;
    EXPECT_EQ(splitString(list, 0, strings), 2);
    EXPECT_EQ(texts(strings), (std::vector<std::string>{"ab", "cd"}));

    Table<int, 100> commas;
    // Returns the length of the text, not the number of matches. The commas are at 1 and 3, so one
    // at the very end is recorded as well.
    EXPECT_EQ(findCharPositions("a,b,", ',', commas), 4);
    ASSERT_EQ(commas.count(), 2);
    EXPECT_EQ(commas[1], 3);
    EXPECT_EQ(findCharPositions(nullptr, ',', commas), 0);
    EXPECT_EQ(findCharPositions("", ',', commas), 0);
    // Null and empty text leave the positions of the earlier call in the table.
    EXPECT_EQ(commas.count(), 2);
}

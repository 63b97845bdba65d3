/*
 * Checks the path and frame-number functions against literal names, without touching the file
 * system. Expansion is driven by a table of templates; number formatting and name parsing are
 * checked call by call. INT_MAX and INT_MIN are written out where kNoFrame and kUnsetFrame are
 * meant, so the tests also pin the values of those two constants.
 */
#include "core/frame_sequence.h"

#include <gtest/gtest.h>

#include <string>

using namespace KUtils;

namespace {

// Copies into a std::string so that EXPECT_EQ compares contents rather than pointers, with a null
// c_str() counted as empty.
std::string s(const CharString& c) {
    return c.c_str() ? c.c_str() : "";
}

} // namespace

TEST(FrameSequence, ExpansionTable) {
    struct Case {
        const char* pattern;
        int frame;
        const char* text;
        const char* result;
    };
    // Rows that return the template unchanged matter as much as the expanded ones: they show that
    // a wrong case, a missing '>' or a lone '%' is plain text. The two rows giving
    // "a_000000000001" reach the width cap by a run of 15 '#' and by a long digit string. INT_MAX
    // rows insert the text, cut to 15 characters; INT_MIN rows drop each field and keep the
    // characters around it.
    const Case cases[] = {
        {"c:\\cache\\fire_####.ixt", 7, "", "c:\\cache\\fire_0007.ixt"},
        {"c:\\cache\\fire_####.ixt", -7, "", "c:\\cache\\fire_-007.ixt"},
        {"c:\\cache\\fire_####.ixt", 123456, "", "c:\\cache\\fire_123456.ixt"},
        {"/cache/fire_####.ixt", 7, "", "/cache/fire_0007.ixt"},
        {"fire_%4d.ixt", 7, "", "fire_   7.ixt"},
        {"fire_%04d.ixt", 7, "", "fire_0007.ixt"},
        {"fire_%d.ixt", 7, "", "fire_7.ixt"},
        {"fire_%4d.ixt", -42, "", "fire_ -42.ixt"},
        {"fire_%05i.ixt", -42, "", "fire_-0042.ixt"},
        {"fire_%u.ixt", -1, "", "fire_4294967295.ixt"},
        {"fire_<frame>.ixt", 7, "", "fire_7.ixt"},
        {"fire_<frame04>.ixt", 7, "", "fire_0007.ixt"},
        {"fire_<frame4>.ixt", 7, "", "fire_   7.ixt"},
        {"fire_<Frame>.ixt", 7, "", "fire_<Frame>.ixt"},
        {"fire_<frame.ixt", 7, "", "fire_<frame.ixt"},
        {"100%%_####.ixt", 3, "", "100%%_0003.ixt"},
        {"100%_x.ixt", 3, "", "100%_x.ixt"},
        {"c:\\shot_##\\fire.ixt", 3, "", "c:\\shot_##\\fire.ixt"},
        {"fire_####.ixt", INT_MAX, "*", "fire_*.ixt"},
        {"a_###############", 1, "", "a_000000000001"},
        {"a_%099999999999999999999d", 1, "", "a_000000000001"},
        {"fire_####.ixt", INT_MIN, "", "fire_.ixt"},
        {"f_#_%d_<frame>", INT_MIN, "", "f___"},
        {"fire_####.ixt", INT_MAX, "abcdefghijklmnopqrst", "fire_abcdefghijklmno.ixt"},
        {"", 3, "", ""},
        {"no/field", 3, "", "no/field"},
        {"trail/", 3, "", "trail/"},
    };
    for (const Case& c : cases) {
        // The template is streamed so that a failure names the row it came from.
        EXPECT_EQ(s(expandFramePattern(c.pattern, c.frame, c.text)), c.result) << c.pattern;
    }
    EXPECT_EQ(s(expandFramePattern(nullptr, 1, "")), "");
    // The field here is in the folder. isFramePattern reports it, though the table shows that
    // expansion leaves the same path as it is.
    EXPECT_TRUE(isFramePattern("c:\\shot_##\\fire.ixt"));
    EXPECT_TRUE(isFramePattern("fire_#.ixt"));
    EXPECT_FALSE(isFramePattern("100%%.ixt"));
    EXPECT_FALSE(isFramePattern("fire_<Frame>.ixt"));
    EXPECT_FALSE(isFramePattern(nullptr));
}

TEST(FrameSequence, NumberForm) {
    // Sixteen bytes is the buffer size the header asks of callers.
    char b[16];
    EXPECT_EQ(formatFrameNumber(-42, b, 5, true), 5);
    EXPECT_STREQ(b, "-0042");
    formatFrameNumber(-42, b, 5, false);
    EXPECT_STREQ(b, "  -42");
    formatFrameNumber(INT_MIN, b, 5, true);
    EXPECT_STREQ(b, "");
    // The lowest value that is still printed. It takes 10 digits and a sign, so width 12 leaves
    // room for exactly one zero after the '-'.
    formatFrameNumber(INT_MIN + 1, b, 12, true);
    EXPECT_STREQ(b, "-02147483647");
    formatFrameNumber(7, b, 99, true); // widths above 12 count as 12
    EXPECT_STREQ(b, "000000000007");
    // 4294967295 has 10 digits, so two spaces fill the width of 12.
    formatFrameNumberUnsigned(-1, b, 12, false);
    EXPECT_STREQ(b, "  4294967295");
}

TEST(FrameSequence, Names) {
    EXPECT_EQ(frameFromWildcardMatch("c:\\c\\fire_0012.ixt", "c:\\c\\fire_*.ixt"), 12);
    // A '*' stands only for a number here; letters in its place make the file a mismatch.
    EXPECT_EQ(frameFromWildcardMatch("c:\\c\\fire_ab.ixt", "c:\\c\\fire_*.ixt"), INT_MAX);
    // Two stars are accepted when both numbers agree; the next line has 3 and 4 and is refused.
    EXPECT_EQ(frameFromWildcardMatch("c:/c/a_3_3.ixt", "c:/c/a_*_*.ixt"), 3);
    EXPECT_EQ(frameFromWildcardMatch("c:/c/a_3_4.ixt", "c:/c/a_*_*.ixt"), INT_MAX);
    EXPECT_EQ(frameFromWildcardMatch("c:/c/fire_-5.ixt", "c:/c/fire_*.ixt"), -5);
    // The name differs in case, and comparison is by bytes. The extensions are not compared, so
    // they play no part in the refusal.
    EXPECT_EQ(frameFromWildcardMatch("c:/c/FIRE_0001.IXT", "c:/c/fire_*.ixt"), INT_MAX);
    EXPECT_EQ(frameFromWildcardMatch("nodot", "fire_*.ixt"), INT_MAX);
    EXPECT_EQ(frameFromWildcardMatch("fire_99999999999.ixt", "fire_*.ixt"), INT_MAX);
    // Starting from 0 shows that the -1 values below were written by the call.
    int start = 0, end = 0;
    findFrameNumberField("c:\\ver.2\\fire", &start, &end);
    EXPECT_EQ(start, -1);
    EXPECT_EQ(end, -1);
    // The '-' is at index 5 and the digit at 6, so start includes the sign and end is the last
    // digit itself.
    findFrameNumberField("fire_-5.ixt", &start, &end);
    EXPECT_EQ(start, 5);
    EXPECT_EQ(end, 6);
    EXPECT_EQ(frameNumberOfFile("fire_-5.ixt"), -5);
    EXPECT_EQ(frameNumberOfFile("fire12abc.ixt"), 12);
    // The digits are found but exceed int32, which gives the same answer as a name without digits.
    EXPECT_EQ(frameNumberOfFile("fire_99999999999.ixt"), INT_MAX);
    EXPECT_EQ(frameNumberOfFile("fire.ixt"), INT_MAX);
    EXPECT_EQ(frameNumberOfFile("dir\\fire.ixt"), INT_MAX);
    EXPECT_EQ(s(replaceExtension("c:\\out\\shot.exr", "png")), "c:\\out\\shot.png");
    EXPECT_EQ(s(replaceExtension("c:\\out\\shot", "png")), "png");
    EXPECT_EQ(s(makeSequencePattern("c:\\out\\shot.png", 0)), "c:\\out\\shot_####.png");
    // "exr" is not among the known extensions, so it stays in the name and type 1 supplies "jpg".
    // In the line above, "png" is known and the type is not consulted.
    EXPECT_EQ(s(makeSequencePattern("c:\\out\\shot.exr", 1)), "c:\\out\\shot.exr_####.jpg");
    EXPECT_EQ(s(makeSequencePattern("c:\\out\\shot_####.bmp", 0)), "c:\\out\\shot_####.bmp");
    EXPECT_EQ(s(makeSequencePattern("/out/shot", 3)), "/out/shot_####.tiff");
    // Type 9 is outside 0 to 3, so the extension is empty, but the '.' is still written.
    EXPECT_EQ(s(makeSequencePattern("/out/shot", 9)), "/out/shot_####.");
    // The last '.' is searched in the whole path, so one in a folder name counts as well.
    EXPECT_EQ(s(getFileExtension("c:\\my.dir\\file")), "dir\\file");
    EXPECT_EQ(s(getFileExtension("a.TIFF")), "tiff");
    EXPECT_EQ(s(getFileExtension("none")), "");
    CharString name;
    EXPECT_EQ(s(getPathDirectory("c:\\cache//fire.ixt", &name, false)), "c:\\cache//");
    EXPECT_EQ(s(name), "fire.ixt");
    EXPECT_EQ(s(getPathDirectory("c:\\cache//fire.ixt", nullptr, true)), "c:\\cache");
    EXPECT_EQ(s(getPathDirectory("fire.ixt", &name, true)), "");
    EXPECT_EQ(s(name), "fire.ixt");
}

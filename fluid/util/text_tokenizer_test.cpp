/*
 * Checks each reader of TextTokenizer on short literal texts, including what a failed call leaves
 * behind. Several calls run on one tokenizer, so each expectation also depends on where the
 * previous call stopped. The last test repeats the float conversion under a locale with a decimal
 * comma.
 */
#include "fluid/util/text_tokenizer.h"

#include "fluid/util/testing/comma_locale.h"

#include <gtest/gtest.h>

#include <string>

using TRNUtils::TextTokenizer;
using TRNUtils::TrnString;

TEST(TextTokenizer, Fields) {
    TextTokenizer t(" a b ,c");
    TrnString f;
    ASSERT_TRUE(t.readField(f));
    EXPECT_STREQ(f.c_str(), "a b");
    ASSERT_TRUE(t.readField(f));
    EXPECT_STREQ(f.c_str(), "c");
    EXPECT_FALSE(t.readField(f));
    TextTokenizer empty(" ,x");
    // False here does not mean the end: the comma has been consumed, so the next call finds "x".
    EXPECT_FALSE(empty.readField(f)); // an empty field
    ASSERT_TRUE(empty.readField(f));
    EXPECT_STREQ(f.c_str(), "x");
}

TEST(TextTokenizer, Lines) {
    TextTokenizer t("a\r\n\r\nb");
    TrnString l;
    ASSERT_TRUE(t.readLine(l));
    EXPECT_STREQ(l.c_str(), "a");
    // The first call passes both line breaks, so the blank line is counted but never returned.
    EXPECT_EQ(t.line, 2);
    ASSERT_TRUE(t.readLine(l));
    EXPECT_STREQ(l.c_str(), "b");
    EXPECT_FALSE(t.readLine(l));
    TextTokenizer leading("\nx");
    EXPECT_FALSE(leading.readLine(l)); // one empty line
    EXPECT_EQ(leading.line, 1);
    ASSERT_TRUE(leading.readLine(l));
    EXPECT_STREQ(l.c_str(), "x");
}

TEST(TextTokenizer, Numbers) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    const Case ints[] = {{"-12", true, -12},
                         {"x", false, 0},
                         {"  42 ", true, 42},
                         {"-", false, 0},
                         {"2147483647", true, 2147483647},
                         // Long runs wrap as 32-bit machine integers do.
                         {"99999999999", true, int32_t(uint32_t(99999999999ull))},
                         {"-2147483648", true, INT32_MIN}};
    for (const Case& c : ints) {
        TextTokenizer t(c.text);
        // A start value no case expects, which shows that readInt stores 0 even when it fails.
        int v = 99;
        EXPECT_EQ(t.readInt(&v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    struct FloatCase {
        const char* text;
        bool ok;
        float value;
    };
    const FloatCase floats[] = {{"1,5", true, 1.5f},
                                {"2.5abc", true, 2.5f},
                                {"abc", false, 0},
                                {"  -3e2", true, -300.0f},
                                {"", false, 0}};
    for (const FloatCase& c : floats) {
        TextTokenizer t(c.text);
        float v = 0;
        EXPECT_EQ(t.readFloat(&v), c.ok) << c.text;
        // On failure readFloat leaves the value unwritten, so only successes are compared.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(TextTokenizer, TokensAndDelimiters) {
    // The literal is split because a hex escape takes every hex digit that follows: "\xA9cd" would
    // be read as a single escape.
    TextTokenizer t("ab\xC3\xA9"
                    "cd x=1,2");
    TrnString tok;
    ASSERT_TRUE(t.nextToken(tok));
    EXPECT_STREQ(tok.c_str(), "ab"); // 0xC3 is a blank
    ASSERT_TRUE(t.nextToken(tok));
    EXPECT_STREQ(tok.c_str(), "cd");
    ASSERT_TRUE(t.nextToken(tok, "=,"));
    EXPECT_STREQ(tok.c_str(), "x");
    int a = 0, b = 0;
    // Skips the '=' that ended "x", then stops at the ',', which the next readInt skips in turn.
    ASSERT_TRUE(t.readInt(&a, "=,"));
    ASSERT_TRUE(t.readInt(&b, "=,"));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_FALSE(t.nextToken(tok));
    EXPECT_STREQ(tok.c_str(), "x"); // left alone at the end
}

TEST(TextTokenizer, CommaLocale) {
    fluidTesting::CommaLocale comma;
    ASSERT_TRUE(comma.active()) << "no locale with a ',' decimal point";
    // A conversion that followed the locale would stop at the '.' of "1.5" and give 1.
    for (const char* text : {"1.5", "1,5"}) {
        TextTokenizer t(text);
        float v = 0;
        ASSERT_TRUE(t.readFloat(&v));
        EXPECT_EQ(v, 1.5f) << text;
    }
}

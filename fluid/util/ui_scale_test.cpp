/*
 * Feeds texts straight to makeUiScale and checks the record and the sizes derived from it. The
 * cached record is filled only once per process, so its test needs a process started with the
 * variables set and skips itself otherwise.
 */
#include "fluid/util/ui_scale.h"

#include "fluid/util/testing/comma_locale.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>

using TRNUtils::makeUiScale;

TEST(UiScale, FillingFromTheTwoTexts) {
    struct Case {
        const char* scale;
        const char* font;
        float factor;
        int margin;
        int extraWidth;
        int font0;
        int font1;
    };
    // Sizes are truncated: 2 * 1.25 = 2.5 gives 2. Parsing stops at the first unusable character,
    // so "2.5px" is 2.5, and "0x10" reads as hexadecimal 16. 1e30 is finite and kept as the
    // factor, but its sizes saturate.
    const Case cases[] = {
        {nullptr, nullptr, 1.0f, 2, 20, 9, 8},
        {"0.5", nullptr, 1.0f, 2, 20, 9, 8},
        {"1.5", nullptr, 1.5f, 3, 30, 9, 8},
        {"1.25", nullptr, 1.25f, 2, 25, 9, 8},
        {"abc", "x", 1.0f, 2, 20, 9, 8},
        {"nan", nullptr, 1.0f, 2, 20, 9, 8},
        {"inf", nullptr, 1.0f, 2, 20, 9, 8},
        {"-2", nullptr, 1.0f, 2, 20, 9, 8},
        {"1e30", nullptr, 1e30f, INT_MAX, INT_MAX, 9, 8},
        {"2.5px", "12", 2.5f, 5, 50, 12, 11},
        {nullptr, "0x10", 1.0f, 2, 20, 16, 15},
        {nullptr, "99999999999", 1.0f, 2, 20, 9, 8},
    };
    for (const Case& c : cases) {
        const TRNUtils::UiScale s = makeUiScale(c.scale, c.font);
        const char* label = c.scale ? c.scale : "(unset)";
        EXPECT_EQ(s.factor(), c.factor) << label;
        EXPECT_EQ(s.scaledMargin(), c.margin) << label;
        EXPECT_EQ(s.scaledExtraWidth(), c.extraWidth) << label;
        EXPECT_EQ(s.fontSize(0), c.font0) << label;
        EXPECT_EQ(s.fontSize(1), c.font1) << label;
        EXPECT_EQ(s.defaultFontSize, 9);
        EXPECT_EQ(s.baseMargin, 2);
        EXPECT_EQ(s.baseExtraWidth, 20);
    }
}

// With a ',' as decimal point a locale-dependent parser would stop at the '.' and give 1.
TEST(UiScale, ReadsTheDecimalPointUnderACommaLocale) {
    fluidTesting::CommaLocale comma;
    ASSERT_TRUE(comma.active()) << "no locale with a ',' decimal point";
    EXPECT_EQ(makeUiScale("1.5", nullptr).factor(), 1.5f);
}

// Run by its own CTest entry with KOVA_KFB_UI_SCALE=1.5 and KOVA_KFB_FONT_SIZE=12.
TEST(UiScale, CachedRecordReadsTheEnvironment) {
    if (!std::getenv("KOVA_KFB_UI_SCALE")) {
        GTEST_SKIP() << "run by the fluid_util_ui_scale_from_environment test";
    }
    TRNUtils::UiScale& s = TRNUtils::getUiScale();
    // The same address twice shows that callers share one record.
    EXPECT_EQ(&s, &TRNUtils::getUiScale());
    EXPECT_EQ(s.factor(), 1.5f);
    EXPECT_EQ(s.fontSize(0), 12);
    EXPECT_EQ(s.fontSize(1), 11);
    EXPECT_EQ(s.scaledMargin(), 3);
}

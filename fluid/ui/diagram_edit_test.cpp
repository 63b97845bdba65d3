/*
 * Checks the parsing of typed texts, printing with a fixed number of decimals, and that the locale
 * guard switches nothing when the decimal point is '.' already.
 */
#include "fluid/ui/diagram_edit.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace TRNGUI {
namespace {

TEST(DiagramEdit, ParseTypedTexts) {
    struct Case {
        const char* text;
        bool ok;
        float value;
    };
    const Case cases[] = {
        {"0,25", true, 0.25f}, {"0.25", true, 0.25f}, {"  -1.5", true, -1.5f},
        {"2abc", true, 2.0f},  {"abc", false, 0.0f},  {"", false, 0.0f},
        {"nan", false, 0.0f},  {"inf", false, 0.0f},  {"1e3", true, 1000.0f},
        {"1,2,3", true, 1.2f},
    };
    for (const Case& c : cases) {
        // A marker value: a refused text must leave the output as it was.
        float v = -7.0f;
        EXPECT_EQ(parseEditValue(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -7.0f) << c.text;
    }
    // Only the first 32 characters are read.
    const std::string longText = std::string(31, ' ') + "12";
    // 31 blanks leave room for just one digit, so "12" reads as 1.
    float v = 0;
    EXPECT_TRUE(parseEditValue(longText.c_str(), v));
    EXPECT_EQ(v, 1.0f);
    EXPECT_FALSE(parseEditValue(nullptr, v));
}

TEST(DiagramEdit, FormatAndGuard) {
    EXPECT_EQ(formatEditValue(0.25f, 4), "0.2500");
    EXPECT_EQ(formatEditValue(-3.0f, 0), "-3");
    // Copied into a string because later setlocale() calls may overwrite the returned buffer.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    {
        NumericLocaleGuard guard; // '.' already: nothing switched
        EXPECT_FALSE(guard.switched());
    }
    EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), before);
}

} // namespace
} // namespace TRNGUI

/*
 * Checks copying and pasting through the public functions: exact text for one key, selection and
 * sort order, and malformed or very long input. Each test builds its own gradients, so none
 * depends on another.
 */
#include "fluid/ui/gradient_clipboard.h"

#include <gtest/gtest.h>

#include <string>

namespace TRNGUI {
namespace {

using IxtRamps::Gradient;

// Passes the length explicitly, as pasteGradientText takes a byte count.
bool paste(Gradient& g, const std::string& text) {
    return pasteGradientText(g, text.data(), text.size());
}

void addKey(Gradient& g, float p, float r, float gr, float b) {
    const float c[3] = {r, gr, b};
    g.addKey(p, c);
}

TEST(GradientClipboard, PasteOneRedKeyAndCopyItBack) {
    Gradient g;
    ASSERT_TRUE(paste(g, "TrnGradient\n1\n0.5 1 0 0\n"));
    ASSERT_EQ(g.keyCount(), 1);
    EXPECT_EQ(g.positions.keys[0].v, 0.5f);
    EXPECT_EQ(g.colours[0].keys[0].v, 1.0f);
    EXPECT_EQ(g.colours[1].keys[0].v, 0.0f);
    EXPECT_EQ(g.mode, 7);
    float c[3];
    g.evaluate(0.5f, c);
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_EQ(gradientClipboardText(g), "TrnGradient\n1\n0.500000 1.000000 0.000000 0.000000\n");
}

TEST(GradientClipboard, CopyTakesTheSelectionAndPasteSorts) {
    Gradient g;
    addKey(g, 0.0f, 0, 0, 0);
    addKey(g, 0.5f, 1, 0, 0);
    addKey(g, 1.0f, 1, 1, 1);
    g.selected[1] = true;
    EXPECT_EQ(gradientClipboardText(g), "TrnGradient\n1\n0.500000 1.000000 0.000000 0.000000\n");
    // With the selection cleared, the copy holds all three keys, which the comparison with back
    // needs.
    g.clearSelection();
    const std::string all = gradientClipboardText(g);
    Gradient back;
    ASSERT_TRUE(paste(back, all));
    EXPECT_TRUE(Gradient::equals(back, g));
    // Keys out of order are sorted; equal positions keep their text order.
    Gradient sorted;
    // The text is a single line, so this also shows that spaces separate keys as well as line
    // breaks do.
    ASSERT_TRUE(paste(sorted, "TrnGradient 3 0.9 0 0 1  0.1 1 0 0  0.9 0 1 0"));
    ASSERT_EQ(sorted.keyCount(), 3);
    EXPECT_EQ(sorted.positions.keys[0].v, 0.1f);
    // Both keys at 0.9 follow the one at 0.1, the blue one first because it comes first in the
    // text.
    EXPECT_EQ(sorted.colours[2].keys[1].v, 1.0f);
    EXPECT_EQ(sorted.colours[1].keys[2].v, 1.0f);
}

TEST(GradientClipboard, HostilePastes) {
    struct Case {
        const char* name;
        std::string text;
        bool changed;
        int keys;
    };
    const Case cases[] = {
        {"empty", "", false, 2},
        {"wrong first token", "TrnDiagram 1 0 0 1", false, 2},
        {"count 0", "TrnGradient 0 0.5 1 0 0", false, 2},
        {"count -1", "TrnGradient -1 0.5 1 0 0", false, 2},
        {"huge count, one line", "TrnGradient 2147483647 0.5 1 0 0", true, 1},
        {"NaN position ends the read", "TrnGradient 3 0.1 1 0 0 nan 1 0 0 0.9 0 0 1", true, 1},
        {"inf colour ends the read", "TrnGradient 2 0.1 1 0 0 0.5 inf 0 0", true, 1},
        {"break-off", "TrnGradient 2 0.1 1 0 0 0.5 1", true, 1},
        {"no line", "TrnGradient 4", true, 0},
    };
    // Every case starts from two keys: a refused paste must keep both, while an accepted one
    // leaves only the keys read before the break.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gradient g;
        addKey(g, 0.0f, 0, 0, 0);
        addKey(g, 1.0f, 1, 1, 1);
        EXPECT_EQ(paste(g, c.text), c.changed);
        EXPECT_EQ(g.keyCount(), c.keys);
    }
    // 1 MB of key lines reads in one pass.
    std::string big = "TrnGradient 1000000\n";
    // Each line is 10 bytes, so 1,048,576 bytes hold about 104,856 keys, above the 100,000
    // expected below and under the announced 1,000,000.
    while (big.size() < (1u << 20)) {
        big += "0.5 1 0 0\n";
    }
    Gradient g;
    ASSERT_TRUE(paste(g, big));
    EXPECT_GT(g.keyCount(), 100000);
}

} // namespace
} // namespace TRNGUI

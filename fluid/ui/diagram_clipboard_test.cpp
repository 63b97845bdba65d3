/*
 * Checks the text a copy produces and what a paste makes of complete, broken and very long texts.
 * The tests share one five-point sample curve. In the table of pastes, a refused text shows by the
 * curve still having five points, since the accepted ones there leave two at most.
 */
#include "fluid/ui/diagram_clipboard.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

namespace TRNGUI {
namespace {

using IxtRamps::MultiCurve;

// A curve made by hand: a linear key, a smooth Bezier key with its handles, a spline key.
MultiCurve sample() {
    MultiCurve c;
    // Indexes and x values rise together, and the handles sit directly before and after their key
    // at index 2. The tests below select points by these indexes.
    c.insertPoint(0, IxtRamps::Linear, 0.0f, 0.0f);
    c.insertPoint(1, IxtRamps::InHandle, 0.25f, 0.5f);
    c.insertPoint(2, IxtRamps::SmoothBezier, 0.5f, 0.5f);
    c.insertPoint(3, IxtRamps::OutHandle, 0.75f, 0.5f);
    c.insertPoint(4, IxtRamps::Spline, 1.0f, 1.0f);
    return c;
}

bool paste(MultiCurve& c, const std::string& text) {
    return pasteDiagramText(c, text.data(), text.size());
}

TEST(DiagramClipboard, CopyWritesTheTextFormat) {
    MultiCurve c = sample();
    EXPECT_EQ(diagramClipboardText(c), "TrnDiagram\n5\n"
                                       "0.000000 0.000000 1\n"
                                       "0.250000 0.500000 6\n"
                                       "0.500000 0.500000 5\n"
                                       "0.750000 0.500000 7\n"
                                       "1.000000 1.000000 3\n");
    // A selected handle brings its key and both handles; a selected key alone comes alone.
    c.selected[3] = true;
    // Index 4 is the spline key, which comes alone. The handle at 3 brings the key at 2 and,
    // through it, the other handle at 1, so four points are written and only index 0 stays out.
    c.selected[4] = true;
    EXPECT_EQ(diagramClipboardText(c), "TrnDiagram\n4\n"
                                       "0.250000 0.500000 6\n"
                                       "0.500000 0.500000 5\n"
                                       "0.750000 0.500000 7\n"
                                       "1.000000 1.000000 3\n");
    // Without this, the handle still selected at 3 would bring its key and both handles again.
    c.clearSelection();
    c.selected[2] = true; // the Bezier key without its handles
    EXPECT_EQ(diagramClipboardText(c), "TrnDiagram\n1\n0.500000 0.500000 5\n");
}

TEST(DiagramClipboard, CopyAllThenPasteGivesTheSamePoints) {
    const MultiCurve original = sample();
    const std::string text = diagramClipboardText(original);
    MultiCurve empty;
    ASSERT_TRUE(paste(empty, text));
    EXPECT_TRUE(IxtRamps::MultiCurvePoints::equals(empty, original));
    // The text carries no limits, so this value is set by the paste itself.
    EXPECT_EQ(empty.maxX, FLT_MAX);
}

TEST(DiagramClipboard, PasteReadsWhatIsThere) {
    struct Case {
        const char* name;
        std::string text;
        bool changed;
        int points;
    };
    // A missing or unreadable field ends the reading but keeps the points before it, whereas a bad
    // value that does read, such as kind 99, refuses the whole text. In "1 1=3 1" the y field does
    // not read as a real, so only the first point remains. A count of 2147483647 is accepted
    // because the loop stops when the tokens run out, here after two points.
    const Case cases[] = {
        {"count 2, one line", "TrnDiagram\n2\n0.5 0.25 1\n", true, 1},
        {"kinds 0 and 2 are splines", "TrnDiagram 2 0 0 0 1 1 2", true, 2},
        {"'=' and ',' end integer tokens", "TrnDiagram 2, 0 0 1, 1 1 3=", true, 2},
        {"but not real ones", "TrnDiagram 2 0 0 1 1 1=3 1", true, 1},
        {"empty", "", false, 5},
        {"wrong first token", "TrnGradient\n1\n0 0 1\n", false, 5},
        {"count 0", "TrnDiagram\n0\n0 0 1\n", false, 5},
        {"count -3", "TrnDiagram\n-3\n0 0 1\n", false, 5},
        {"count 1e12", "TrnDiagram\n1e12\n0 0 1\n", false, 5},
        {"count beyond int", "TrnDiagram\n99999999999\n0 0 1\n", false, 5},
        {"huge count, two lines", "TrnDiagram\n2147483647\n0 0 1\n1 1 1\n", true, 2},
        {"no line at all", "TrnDiagram\n3\n", true, 0},
        {"NaN", "TrnDiagram\n2\n0 0 1\nnan 1 1\n", false, 5},
        {"inf", "TrnDiagram\n1\ninf 0 1\n", false, 5},
        {"kind 99", "TrnDiagram\n1\n0 0 99\n", false, 5},
        {"kind -5", "TrnDiagram\n1\n0 0 -5\n", false, 5},
        {"unsorted", "TrnDiagram\n2\n1 0 1\n0 0 1\n", false, 5},
        {"a handle without its key", "TrnDiagram\n1\n0 0 6\n", false, 5},
        {"breaks off mid-line", "TrnDiagram\n3\n0 0 1\n0.5 0.5\n", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiCurve curve = sample();
        EXPECT_EQ(paste(curve, c.text), c.changed);
        EXPECT_EQ(curve.pointCount(), c.points);
        // Has to hold after a refusal and after a replacement alike, including the one that leaves
        // no points.
        EXPECT_TRUE(curve.isValid());
    }
    // The table compares only the number of points, so the kinds that 0 and 2 turn into are
    // checked here.
    MultiCurve curve = sample();
    ASSERT_TRUE(paste(curve, "TrnDiagram 2 0 0 0 1 1 2"));
    EXPECT_EQ(curve.types[0], IxtRamps::Spline);
    EXPECT_EQ(curve.types[1], IxtRamps::Spline);
}

TEST(DiagramClipboard, LongHostileTextsEndQuickly) {
    // 1 MB of separators and of one endless token: no deep recursion, no point beyond those read.
    for (const std::string& body :
         {std::string(1 << 20, '='), std::string(1 << 20, '7'), std::string(1 << 20, ' ')}) {
        MultiCurve curve = sample();
        // The first point is complete and the count allows four more, but no body completes a
        // second one, so the paste succeeds with one point.
        const std::string text = "TrnDiagram\n5\n0 0 1\n" + body;
        EXPECT_TRUE(paste(curve, text));
        EXPECT_EQ(curve.pointCount(), 1);
    }
    // The length bounds the read: an unterminated buffer is never read past.
    const char bytes[] = {'T', 'r', 'n', 'D', 'i', 'a', 'g', 'r', 'a', 'm', ' ', '1', ' ', '0'};
    MultiCurve curve = sample();
    // The bytes end after the x of the only point. The header and count were good, so the curve is
    // still replaced, by an empty one.
    EXPECT_TRUE(pasteDiagramText(curve, bytes, sizeof bytes));
    EXPECT_EQ(curve.pointCount(), 0);
}

} // namespace
} // namespace TRNGUI

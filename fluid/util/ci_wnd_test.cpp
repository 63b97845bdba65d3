/*
 * Tests the CIWnd drawing surface without creating a window: each object gets its pixels straight
 * from resizeSurface, is drawn on, and is read back with pixel. Expected values are worked out
 * from the 11-bit blend rule rather than stored images. The cases cover resizing and failed
 * allocation, bilinear points, dashes, clipping, the surface flags, ellipses and coordinates that
 * are not finite.
 */
#include "fluid/util/ci_wnd.h"

#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using TRNUtils::CIWnd;

namespace {

// Red of a blend of white into black with weight w, by the rule p + ((w (c - p)) >> 11).
int blendedRed(int w) {
    return (w * 255) >> 11;
}

int red(uint32_t p) {
    return int(p & 0xFF);
}

} // namespace

TEST(CIWnd, NewSurfaceAndResize) {
    CIWnd w;
    EXPECT_EQ(w.width, -1);
    EXPECT_EQ(w.height, -1);
    EXPECT_EQ(w.pixels, nullptr);
    EXPECT_EQ(w.target, &w);
    EXPECT_TRUE(w.resizeSurface(0, 0));
    EXPECT_EQ(w.width, 1);
    EXPECT_EQ(w.height, 1);
    // A new object starts dirty, so the flag is cleared to show whether the next call sets it.
    w.surfaceFlags = 0;
    EXPECT_TRUE(w.resizeSurface(1, 1));
    EXPECT_EQ(w.surfaceFlags & CIWnd::kDirty, 0); // unchanged size: nothing happens
    EXPECT_TRUE(w.resizeSurface(8, 4));
    EXPECT_EQ(w.surfaceFlags & CIWnd::kDirty, CIWnd::kDirty);
    EXPECT_EQ(w.pixel(7, 3), 0u);
    // 16 x 16 differs from the current 8 x 4, so resizeSurface has to allocate and meets the
    // forced failure.
    KUtils::vallocTesting::failNext(1);
    EXPECT_FALSE(w.resizeSurface(16, 16));
    EXPECT_EQ(w.pixels, nullptr);
    w.plot(1, 1, 0xFFFFFF);
    w.fillRect(0, 0, 4, 4, 1);
    w.drawEllipse(2, 2, 2, 2, 1, true); // no pixels: nothing, no crash
    KUtils::vallocTesting::reset();
}

TEST(CIWnd, PlotSplatsBilinearly) {
    CIWnd w;
    w.resizeSurface(8, 8);
    w.plot(2.25f, 3.5f, 0xFFFFFF);
    // Fractions 0.25 and 0.5 give 0.75 * 0.5 * 2048 = 768 on the left and 0.25 * 0.5 * 2048 = 256
    // on the right.
    const int weights[4] = {768, 256, 768, 256};
    const int at[4][2] = {{2, 3}, {3, 3}, {2, 4}, {3, 4}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(red(w.pixel(at[k][0], at[k][1])), blendedRed(weights[k])) << k;
    }
    EXPECT_EQ(w.pixel(4, 3), 0u);
    CIWnd a;
    a.resizeSurface(8, 8);
    a.surfaceFlags |= CIWnd::kAlpha;
    a.plot(2.25f, 3.5f, 0x80FFFFFF);
    for (int k = 0; k < 4; ++k) {
        const float wf[4] = {0.375f, 0.125f, 0.375f, 0.125f};
        // Alpha 0x80 is 128 / 255, so 768 shrinks to about 385.5, is rounded to 386 and gives red
        // 48.
        const int weight = int(std::floor(wf[k] * (128.0f / 255.0f) * 2048.0f + 0.5f));
        EXPECT_EQ(red(a.pixel(at[k][0], at[k][1])), blendedRed(weight)) << k;
    }
}

TEST(CIWnd, DashedLinesAndRects) {
    CIWnd w;
    w.resizeSurface(64, 4);
    w.drawLine(0, 1, 8, 1, 0x0000FF, 4); // 16 points at half-pixel steps
    // Points 0..3 plotted in the colour, 4..7 inverted (0xFFFF00), in half-pixel steps: pixel 0
    // and 1 get the colour, pixels 2 and 3 the inverse.
    EXPECT_EQ(w.pixel(0, 1) & 0xFF, 0xFFu);
    EXPECT_EQ(w.pixel(2, 1) & 0xFFFF00, 0xFFFF00u);
    EXPECT_EQ(w.pixel(2, 1) & 0xFF, 0u);
    EXPECT_EQ(w.pixel(4, 1) & 0xFF, 0xFFu);

    CIWnd r;
    r.resizeSurface(12, 4);
    r.fillRect(0, 0, 12, 4, 0x123456);
    // Equal y values leave the vertical loop empty, and the right end is exclusive: columns 0 to 8
    // are drawn and 9 keeps its fill.
    r.drawDashedRect(0, 0, 9, 0);
    for (int x = 0; x < 9; ++x) {
        EXPECT_EQ(r.pixel(x, 0), x / 4 % 2 == 0 ? 0x000000u : 0xFFFFFFu) << x;
    }
    EXPECT_EQ(r.pixel(9, 0), 0x123456u);
    EXPECT_EQ(r.pixel(0, 1), 0x123456u); // no vertical edge
}

TEST(CIWnd, FillAddAndFlags) {
    CIWnd w;
    w.resizeSurface(6, 6);
    // Negative sizes extend from (4, 4) to columns 2 and 3 and rows 1 to 3, so (4, 4) itself stays
    // clear.
    w.fillRect(4, 4, -2, -3, 0xAABBCCDD);
    EXPECT_EQ(w.pixel(2, 1), 0xAABBCCDDu);
    EXPECT_EQ(w.pixel(3, 3), 0xAABBCCDDu);
    EXPECT_EQ(w.pixel(4, 4), 0u);
    EXPECT_EQ(w.pixel(1, 1), 0u);
    w.fillRect(-100, -100, 1 << 30, 1 << 30, 7); // clipped
    EXPECT_EQ(w.pixel(5, 5), 7u);
    w.fillRect(0, 0, 1, 1, 0x00F0F0F0);
    w.addToPixel(0, 0, 0x00202020);
    EXPECT_EQ(w.pixel(0, 0), 0x00101010u); // each byte modulo 256

    CIWnd up;
    up.resizeSurface(4, 4);
    up.surfaceFlags |= CIWnd::kYUp;
    up.fillRect(0, 0, 1, 1, 9);
    EXPECT_EQ(up.pixel(0, 3), 9u);
    // Whole coordinates put the full weight 2048 on one pixel, so red reaches 255; y = 0 turns
    // into row 4 - 0 - 1 = 3.
    up.plot(1, 0, 0xFFFFFF);
    EXPECT_EQ(red(up.pixel(1, 3)), 255);

    CIWnd n;
    n.resizeSurface(10, 10);
    n.surfaceFlags |= CIWnd::kNormalised;
    n.plot(0.5f, 0.5f, 0xFFFFFF);
    EXPECT_EQ(red(n.pixel(5, 5)), 255);
}

TEST(CIWnd, Ellipses) {
    CIWnd w;
    w.resizeSurface(21, 21);
    w.drawEllipse(10, 10, 4, 3, 0x00FF00, true);
    EXPECT_EQ(w.pixel(10, 10), 0x00FF00u);
    for (int y = 0; y < 21; ++y) {
        for (int x = 0; x < 21; ++x) {
            // Radii 4 and 3 are widened by 1.5 to step over the soft edge, where partial blends
            // are expected.
            const float dx = float(x - 10) / 5.5f, dy = float(y - 10) / 4.5f;
            if (dx * dx + dy * dy > 1.0f) {
                EXPECT_EQ(w.pixel(x, y), 0u) << x << "," << y; // well outside the edge
            }
        }
    }
    CIWnd o;
    o.resizeSurface(21, 21);
    o.drawEllipse(10, 10, 5, 5, 0xFFFFFF, false);
    EXPECT_GT(red(o.pixel(15, 10)), 200);
    EXPECT_EQ(o.pixel(10, 10), 0u);
    // The outline's point count is capped and the filled form scans only the part of its box on
    // the surface, so huge radii finish quickly.
    o.drawEllipse(10, 10, 1e30f, 1e30f, 0xFFFFFF, false); // bounded work
    o.drawEllipse(10, 10, 1e30f, 1e30f, 0xFFFFFF, true);
    o.drawEllipse(10, 10, 0, 3, 0xFFFFFF, true);
}

TEST(CIWnd, NonFiniteCoordinatesDrawNothing) {
    CIWnd w;
    w.resizeSurface(8, 8);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    w.plot(nan, 1, 0xFFFFFF);
    w.plot(1, inf, 0xFFFFFF);
    w.drawLine(nan, 0, 5, 5, 0xFFFFFF);
    w.drawLine(0, 0, inf, 5, 0xFFFFFF);
    w.drawEllipse(nan, 4, 2, 2, 0xFFFFFF, true);
    w.drawEllipse(4, 4, nan, 2, 0xFFFFFF, false);
    // These values are finite and pass map; splat drops the point as too far out.
    w.plot(1e30f, -1e30f, 0xFFFFFF);
    w.drawLine(-1e30f, 3, 1e30f, 3, 0xFFFFFF); // clipped to the surface
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The clipped line at y = 3 addresses rows 3 and 4, so just the other rows must stay
            // empty.
            if (y != 3 && y != 4) {
                EXPECT_EQ(w.pixel(x, y), 0u) << x << "," << y;
            }
        }
    }
    EXPECT_TRUE(CIWnd::pointInRect(0, 0, 2, 2, 0, 1.5f));
    EXPECT_FALSE(CIWnd::pointInRect(0, 0, 2, 2, 2, 1));
    // Reversed corners describe the same rectangle.
    EXPECT_TRUE(CIWnd::pointInRect(2, 2, 0, 0, 1, 1));
}

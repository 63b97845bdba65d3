/*
 * Maps pixels to value space, keeps a view inside its limits and places the diagram's child boxes.
 * A FitBox starts inverted (min FLT_MAX, max -FLT_MAX) and its add methods widen it; fitView then
 * reads it and passes the result through clampView, which treats the two axes separately. The
 * layout does not depend on the view.
 */
#include "fluid/ui/diagram_view.h"

#include <cmath>

#include <algorithm>

namespace TRNGUI {

float DiagramView::xAtColumn(int px, int w) const {
    return cx - width / 2 + float(px) / float(w) * width;
}

// Truncates towards zero, and the bottom edge gives h, one past the last row: with y 0..1 and h =
// 100, y = 0.25 gives 75 and y = 0 gives 100. height must not be 0.
int DiagramView::rowOfValue(float y, int h) const {
    return int((cy + height / 2 - y) / height * float(h));
}

namespace {

// One axis of the clamp: shift inside [lo, hi] from the high side first, then cut.
void clampAxis(float& centre, float& size, float lo, float hi) {
    float left = centre - size / 2;
    float right = centre + size / 2;
    if (right > hi) {
        left -= right - hi;
        right = hi;
    }
    // A view larger than the range passes both tests: -2..8 in 0..1 becomes -9..1, then 0..10, and
    // the cut below leaves 0..1.
    if (left < lo) {
        right += lo - left;
        left = lo;
    }
    left = std::max(left, lo);
    right = std::min(right, hi);
    centre = (left + right) / 2;
    size = right - left;
}

} // namespace

DiagramView clampView(const DiagramView& view, const float limits[4]) {
    DiagramView v = view;
    clampAxis(v.cx, v.width, limits[0], limits[2]);
    clampAxis(v.cy, v.height, limits[1], limits[3]);
    return v;
}

void FitBox::addX(float x) {
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    ++items;
}

void FitBox::addPoint(float x, float y) {
    addX(x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
}

void FitBox::addRange(float low, float high) {
    if (high > low) {
        minX = std::min(minX, low);
        maxX = std::max(maxX, high);
    }
}

DiagramView fitView(const DiagramView& view, const FitBox& box, const float limits[4]) {
    if (box.items == 0) {
        return view;
    }
    DiagramView v = view;
    // Still inverted when nothing was added on this axis, which then keeps its centre and size.
    if (box.maxX >= box.minX) {
        // Halves first: the sum of two extreme floats overflows.
        v.cx = box.minX / 2 + box.maxX / 2;
        const float w = box.maxX - box.minX;
        if (w > 1e-6f && std::isfinite(1.15f * w)) {
            v.width = 1.15f * w;
        }
    }
    if (box.maxY >= box.minY) {
        v.cy = box.minY / 2 + box.maxY / 2;
        const float h = box.maxY - box.minY;
        if (h > 1e-6f && std::isfinite(1.15f * h)) {
            v.height = 1.15f * h;
        }
    }
    return clampView(v, limits);
}

DiagramLayout layoutDiagram(int width, int height, float s, bool hasCurve, bool hasStrip,
                            bool hasButton, int xEditWidth, int yEditWidth, int buttonWidth,
                            int buttonHeight) {
    // Edit widths are in units and scaled here; the button's size is taken as pixels.
    auto px = [s](float units) { return int(units * s); };
    DiagramLayout l;
    if (!hasCurve) {
        if (hasStrip) {
            l.strip = {0, 0, width, height};
        }
        return l;
    }
    const int stripHeight = hasStrip ? px(50) : 0;
    if (hasStrip) {
        l.strip = {0, 0, width, stripHeight};
    }
    const int bottom = height - px(25);
    // A window too low for the strip and bottom row gets an editor of height 0, not a negative
    // one.
    l.editor = {0, stripHeight, width, std::max(0, bottom - stripHeight)};
    const int row = bottom + 1;
    l.xLabel = {px(3), row + px(5), px(10), px(10)};
    l.xEdit = {px(14), row, px(float(xEditWidth)), px(20)};
    l.yLabel = {px(float(xEditWidth + 19)), row + px(5), px(10), px(10)};
    l.yEdit = {px(float(xEditWidth + 31)), row, px(float(yEditWidth)), px(20)};
    if (hasButton) {
        l.button = {width - buttonWidth - 1, row, buttonWidth, buttonHeight};
    }
    return l;
}

} // namespace TRNGUI

// The curve diagram's shared state apart from any window: its settings record, the view (which
// rectangle of value space is shown) with its pixel mapping, the view's clamping to the limit
// box and the fit to a box of keys and points.
#pragma once

#include <cfloat>
#include <cstdint>

namespace TRNGUI {

// Colours 0xRRGGBB; radii and widths in pixels at UI scale 1. Fields in this order.
struct DiagramSettings {
    int32_t selectionColor = 0xC0C0C0;
    int32_t textColor = 0x000000;
    int32_t curveColor = 0x0000FF;
    int32_t keyColor = 0xA0A0A0;
    int32_t selectedKeyColor = 0xFA0B76;
    int32_t handleLineColor = 0xA0A0A0;
    int32_t backgroundColor = 0x606060;
    int32_t inactiveBackgroundColor = 0x404040;
    int32_t rangeBandColor = 0x5E8E84;
    int32_t gridColor = 0xFFFFFF;
    int32_t keyRadius = 6;
    int32_t handleRadius = 4;
    float viewLimits[4] = {-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX}; // min x, min y, max x, max y
    float keyLimits[4] = {-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX};
    float dataRangeLow = FLT_MAX;
    float dataRangeHigh = -FLT_MAX; // drawn only when high > low
    float displayGamma = 1.0f;
    int32_t xEditWidth = 65;
    int32_t yEditWidth = 65;
    int32_t editDecimals = 4;
    int32_t inactiveFontSize = 40;
    int32_t expandedX = -1;
    int32_t expandedY = -1;
    int32_t expandedWidth = 1024;
    int32_t expandedHeight = 512;
    int32_t endMode = 0; // given by the creator: 2 holds the end keys' values
};

// Centre and size of the visible value rectangle; y grows upwards.
struct DiagramView {
    float cx = 0.0f;
    float cy = 0.0f;
    float width = 1.0f;
    float height = 1.0f;

    // The x that pixel column px of a w-pixel child shows.
    float xAtColumn(int px, int w) const;
    // The pixel row of value y in an h-pixel child.
    int rowOfValue(float y, int h) const;
};

// The view moved, then cut, so that it shows nothing outside limits (min x, min y, max x,
// max y) and is never larger than that box.
DiagramView clampView(const DiagramView& view, const float limits[4]);

// What fitAll and fitSelection fit to: a box of keys and points, horizontally and vertically
// apart (gradient keys have only a position).
struct FitBox {
    float minX = FLT_MAX, maxX = -FLT_MAX, minY = FLT_MAX, maxY = -FLT_MAX;
    int items = 0; // keys and points taken

    void addX(float x);
    void addPoint(float x, float y);
    // The data range counts for the box, not as an item.
    void addRange(float low, float high);
};

// With at least one item: the centre becomes the box centre (per axis the box has), each size
// 1.15 times the box extent when that exceeds 1e-6, else kept; then clamped. Without items the
// view is unchanged.
DiagramView fitView(const DiagramView& view, const FitBox& box, const float limits[4]);

// Where the composite's children go in a W x H client area at UI scale s. A child that is not
// there has an empty rectangle (width and height 0). Without a curve the strip takes the whole
// height and there is no bottom row; the button needs a curve as well.
struct DiagramLayout {
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Box&) const = default;
    };
    Box strip, editor, xLabel, xEdit, yLabel, yEdit, button;
};
DiagramLayout layoutDiagram(int width, int height, float s, bool hasCurve, bool hasStrip,
                            bool hasButton, int xEditWidth, int yEditWidth, int buttonWidth,
                            int buttonHeight);

} // namespace TRNGUI

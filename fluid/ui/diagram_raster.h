// The curve diagram's software rendering into an RGB pixel buffer: background, data-range band,
// the adaptive value grid with its labels, the axes and the curve as an antialiased polyline.
// The vector overlay (keys, handles, band, labels' text) is the editor's, on a paint struct.
#pragma once

#include "fluid/ui/diagram_view.h"
#include "fluid/util/ramps.h"

#include <cstdint>
#include <string>
#include <vector>

namespace TRNGUI {

struct Rgb24 {
    uint8_t r, g, b;
    bool operator==(const Rgb24&) const = default;
};

// A grid label: the text's top-left pixel and its strength 0..1.
struct KeyValueDraw {
    int32_t x, y;
    float strength;
    std::string text;
};

class DiagramRaster {
public:
    // Sizes the buffer (it only grows in capacity) and empties the label list.
    void reset(int width, int height);

    // Steps 1 to 5 of a paint: background (inactiveBackgroundColor when not active), the
    // data-range band, the x then y grid with labels, the axes, the curve (when given, with
    // points) every second column.
    void render(const DiagramSettings& settings, const DiagramView& view, bool active,
                IxtRamps::MultiCurve* curve);

    // The antialiased line between two value-space points.
    void line(const DiagramView& view, float x0, float y0, float x1, float y1, int color);

    int width() const { return m_w; }
    int height() const { return m_h; }
    const Rgb24& at(int x, int y) const { return m_pixels[size_t(y) * size_t(m_w) + size_t(x)]; }
    const std::vector<Rgb24>& pixels() const { return m_pixels; }
    const std::vector<KeyValueDraw>& labels() const { return m_labels; }

private:
    void grid(const DiagramSettings& settings, const DiagramView& view, bool xAxis);
    Rgb24& px(int x, int y) { return m_pixels[size_t(y) * size_t(m_w) + size_t(x)]; }

    int m_w = 0, m_h = 0;
    std::vector<Rgb24> m_pixels;
    std::vector<KeyValueDraw> m_labels;
};

// The grid step of an axis showing size units: 10^(floor(log10(size) + 0.0001) - 2).
double gridStep(double size);
// The level of a line between cells m and b: 1, 5, 10, 50, 100, 500 or 1000.
int gridLevel(long long b, long long m);
// A label's text for value on an axis of extent size ("%.1fM", "%.1fK" or "%g").
std::string gridLabel(double value, double size);

} // namespace TRNGUI

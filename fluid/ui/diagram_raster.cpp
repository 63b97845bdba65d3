/*
 * Draws a curve diagram into a pixel buffer and collects the grid labels, as texts with positions,
 * next to it. render() paints at the size reset() last set, layer over layer: background, data
 * range band, grid, axes, curve. The view gives a centre and an extent in curve units, with y
 * growing upwards, while pixel rows grow downwards. Axes and curve both go through line(), which
 * does its own clipping.
 */
#include "fluid/ui/diagram_raster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace TRNGUI {

namespace {

// Red is in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; higher bits are ignored.
Rgb24 rgb(int c) {
    return {uint8_t((c >> 16) & 0xFF), uint8_t((c >> 8) & 0xFF), uint8_t(c & 0xFF)};
}

int clampInt(double v, int lo, int hi) {
    // Written as a negation so that NaN also gives lo. The cast below then sees only values within
    // the int limits.
    if (!(v >= lo)) {
        return lo;
    }
    return v > hi ? hi : int(v);
}

} // namespace

// A hundredth of the largest power of ten that fits into size: 250 gives 1 and 1000 gives 10. The
// small addend lets a size just short of a power count as that power, so 999.9 also gives 10. Size
// must be positive for the logarithm.
double gridStep(double size) {
    return std::pow(10.0, std::floor(std::log10(size) + 0.0001) - 2.0);
}

// Tells how coarse a grid line lies between cells m and b: 1, 5, 10, 50, 100 or 500 steps. Each
// test that sees a multiple crossed multiplies the result up to that multiple. From 99 to 100 the
// tests for 5, 10, 50 and 100 succeed, giving 5 * 2 * 5 * 2 = 100. Comparing quotients also works
// when a pixel skips cells: 8 to 11 gives 10.
int gridLevel(long long b, long long m) {
    int c = 1;
    if (b / 5 != m / 5) {
        c *= 5;
    }
    if (b / 10 != m / 10) {
        c *= 2;
    }
    if (b / 50 != m / 50) {
        c *= 5;
    }
    if (b / 100 != m / 100) {
        c *= 2;
    }
    if (b / 500 != m / 500) {
        c *= 5;
    }
    return c;
}

// The visible extent picks the unit, not the value, so the labels of one axis share it: at size
// 5000, 1500 reads "1.5K" and 200 reads "0.2K".
std::string gridLabel(double value, double size) {
    char text[64];
    if (size >= 1000000) {
        std::snprintf(text, sizeof text, "%.1fM", value * 1e-6);
    } else if (size >= 1000) {
        std::snprintf(text, sizeof text, "%.1fK", value * 0.001);
    } else {
        std::snprintf(text, sizeof text, "%g", value);
    }
    return text;
}

void DiagramRaster::reset(int width, int height) {
    m_w = std::max(0, width);
    m_h = std::max(0, height);
    // Widened before multiplying, so the product is not formed in int. Pixels may keep old content
    // until render() fills them.
    m_pixels.resize(size_t(m_w) * size_t(m_h));
    m_labels.clear();
}

void DiagramRaster::grid(const DiagramSettings& s, const DiagramView& view, bool xAxis) {
    const int n = xAxis ? m_w : m_h;
    const double size = xAxis ? view.width : view.height;
    // The negated test also turns NaN away, and gridStep() needs a positive size.
    if (n <= 0 || !(size > 0) || !std::isfinite(size)) {
        return;
    }
    const double step = gridStep(size);
    const double left = double(view.cx) - double(view.width) / 2;
    const double top = double(view.cy) + double(view.height) / 2;
    const Rgb24 gridC = rgb(s.gridColor);
    bool haveLabel = false;
    double lastLabel = 0;
    long long m = 0;
    for (int j = 0; j < n; ++j) {
        const double t =
            xAxis ? left + double(j) / m_w * view.width : top - double(j) / m_h * view.height;
        const double cell = std::floor(t / step);
        // Cells past the long long range carry no line.
        if (!(std::fabs(cell) < 9e18)) {
            continue;
        }
        const long long b = (long long)cell;
        // A line belongs where the cell changes from one pixel to the next; the first pixel has no
        // predecessor to compare with.
        if (j > 0 && b != m) {
            const int c = gridLevel(b, m);
            // p is the distance in pixels between lines of this level, and wider spacing gives a
            // stronger line. With 500 pixels over a size of 100 the step is 1: level 10 has p = 50
            // and f = 24/255, level 100 has p = 500 and f = 249/255. Below 3 pixels f is 0 and the
            // line vanishes.
            const double p = n * step * c / size;
            const double f = clampInt(std::trunc((p - 1) / 2), 0, 255) / 255.0;
            if (c >= 50) {
                // From zero upwards this takes the higher of the two cells, which is b along x but
                // m along y, where t falls as j grows. Removing the remainder gives the line's own
                // value: 49 to 50 on x, or 50 to 49 on y, are both labelled 50 steps.
                const long long jv = xAxis ? (t >= 0 ? b : m) : (t >= 0 ? m : b);
                const double value = double(jv - jv % c) * step;
                if (!haveLabel || value != lastLabel) {
                    m_labels.push_back(
                        {xAxis ? j + 3 : 3, xAxis ? 0 : j, float(f), gridLabel(value, size)});
                    haveLabel = true;
                    lastLabel = value;
                }
            }
            if (xAxis) {
                const bool inBand =
                    s.dataRangeHigh > s.dataRangeLow && t > s.dataRangeLow && t < s.dataRangeHigh;
                const Rgb24 base = rgb(inBand ? s.rangeBandColor : s.backgroundColor);
                for (int y = 0; y < m_h; ++y) {
                    Rgb24& q = px(j, y);
                    // The difference is taken from the plain colour expected at this t, not from
                    // the pixel, so the sum could leave 0 to 255 and is clamped.
                    q.r = uint8_t(std::clamp(int(q.r + (gridC.r - base.r) * f), 0, 255));
                    q.g = uint8_t(std::clamp(int(q.g + (gridC.g - base.g) * f), 0, 255));
                    q.b = uint8_t(std::clamp(int(q.b + (gridC.b - base.b) * f), 0, 255));
                }
            } else {
                for (int x = 0; x < m_w; ++x) {
                    Rgb24& q = px(x, j);
                    // Mixing from the pixel itself with f between 0 and 1 stays between the two
                    // colours, so no clamp is needed.
                    q.r = uint8_t(int(q.r + (gridC.r - q.r) * f));
                    q.g = uint8_t(int(q.g + (gridC.g - q.g) * f));
                    q.b = uint8_t(int(q.b + (gridC.b - q.b) * f));
                }
            }
        }
        m = b;
    }
}

void DiagramRaster::line(const DiagramView& view, float x0, float y0, float x1, float y1,
                         int color) {
    if (m_w <= 0 || m_h <= 0) {
        return;
    }
    const double left = double(view.cx) - double(view.width) / 2;
    const double top = double(view.cy) + double(view.height) / 2;
    auto pxX = [&](double x) { return (x - left) / view.width * m_w; };
    auto pxY = [&](double y) { return (top - y) / view.height * m_h; };
    // Region-code clipping of the truncated pixel segment.
    double ax = std::trunc(pxX(x0)), ay = std::trunc(pxY(y0));
    double bx = std::trunc(pxX(x1)), by = std::trunc(pxY(y1));
    // A view of zero width or height ends here, as its divisions give infinities or NaN.
    if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) {
        return;
    }
    const double maxX = m_w - 1, maxY = m_h - 1;
    auto code = [&](double x, double y) {
        return (x < 0 ? 1 : 0) | (x > maxX ? 2 : 0) | (y < 0 ? 4 : 0) | (y > maxY ? 8 : 0);
    };
    int ca = code(ax, ay), cb = code(bx, by);
    bool inside = false;
    // Each round moves one outside end onto an edge it lies beyond. No bits left means visible; a
    // bit shared by both ends means wholly beyond one edge. The bound on rounds ends the loop even
    // if rounding keeps a bit set.
    for (int steps = 0; steps < 16; ++steps) {
        if (!(ca | cb)) {
            inside = true;
            break;
        }
        if (ca & cb) {
            break;
        }
        const int out = ca ? ca : cb;
        double x = 0, y = 0;
        if (out & 8) {
            x = ax + (bx - ax) * (maxY - ay) / (by - ay);
            y = maxY;
        } else if (out & 4) {
            x = ax + (bx - ax) * (0 - ay) / (by - ay);
            y = 0;
        } else if (out & 2) {
            y = ay + (by - ay) * (maxX - ax) / (bx - ax);
            x = maxX;
        } else {
            y = ay + (by - ay) * (0 - ax) / (bx - ax);
            x = 0;
        }
        if (out == ca) {
            ax = x, ay = y, ca = code(ax, ay);
        } else {
            bx = x, by = y, cb = code(bx, by);
        }
    }
    if (!inside) {
        return;
    }
    const double length = std::max(std::fabs(bx - ax), std::fabs(by - ay));
    // Past this point count is at least 2, so the division for u is sound.
    if (length < 1) {
        return;
    }
    const long long cap = 2 * (long long)std::sqrt(double(m_w) * m_w + double(m_h) * m_h);
    // A segment inside the view spanning 30 columns and 10 rows gets 60 samples, half a column
    // apart.
    const long long count = std::min((long long)std::trunc(2 * length), cap);
    const Rgb24 c = rgb(color);
    for (long long i = 0; i < count; ++i) {
        const double u = double(i) / double(count);
        const double sx = pxX(x0 + (double(x1) - x0) * u);
        const double sy = pxY(y0 + (double(y1) - y0) * u);
        const double gx = std::trunc(sx), gy = std::trunc(sy);
        if (!(gx >= 0 && gx < m_w && gy >= 0 && gy < m_h)) {
            continue;
        }
        const double a = sx - gx, v = sy - gy;
        const int ix = int(gx), iy = int(gy);
        // Spreads a sample over four pixels by its position within the first one. At a = 0.25 and
        // v = 0.5 the weights are 0.375, 0.125, 0.375 and 0.125, which add up to 1.
        const struct {
            int dx, dy;
            double w;
        } splat[] = {
            {0, 0, (1 - a) * (1 - v)}, {1, 0, a * (1 - v)}, {0, 1, (1 - a) * v}, {1, 1, a * v}};
        for (const auto& s : splat) {
            const int x = ix + s.dx, y = iy + s.dy;
            // Neighbours lie only to the right and below, so only the upper bounds need a test.
            if (x >= m_w || y >= m_h) {
                continue;
            }
            Rgb24& p = px(x, y);
            p.r = uint8_t(int(p.r * (1 - s.w)) + int(c.r * s.w));
            p.g = uint8_t(int(p.g * (1 - s.w)) + int(c.g * s.w));
            p.b = uint8_t(int(p.b * (1 - s.w)) + int(c.b * s.w));
        }
    }
}

void DiagramRaster::render(const DiagramSettings& s, const DiagramView& view, bool active,
                           IxtRamps::MultiCurve* curve) {
    m_labels.clear();
    std::fill(m_pixels.begin(), m_pixels.end(),
              rgb(active ? s.backgroundColor : s.inactiveBackgroundColor));
    if (m_w <= 0 || m_h <= 0) {
        return;
    }
    const double left = double(view.cx) - double(view.width) / 2;
    const double right = double(view.cx) + double(view.width) / 2;
    const double top = double(view.cy) + double(view.height) / 2;
    const double bottom = double(view.cy) - double(view.height) / 2;
    if (active && s.dataRangeHigh > s.dataRangeLow) {
        // With 200 columns over a width of 10 from left = 0, a range of 2 to 5 covers columns 40
        // to 100. The end column is included, and the loop's min() keeps it inside the buffer.
        const int from = clampInt(m_w * (s.dataRangeLow - left) / view.width, 0, m_w);
        const int to = clampInt(m_w * (s.dataRangeHigh - left) / view.width, 0, m_w);
        const Rgb24 band = rgb(s.rangeBandColor);
        for (int x = from; x < std::min(to + 1, m_w); ++x) {
            for (int y = 0; y < m_h; ++y) {
                px(x, y) = band;
            }
        }
    }
    // Vertical lines go first because their blend assumes the bare fill and band colours;
    // horizontal ones mix with what is already there.
    grid(s, view, true);
    grid(s, view, false);
    // Axes: y = 0 in red across, x = 0 in green down; an origin outside the view puts the axis
    // on the second or the last row or column.
    const float axisY = top < 0      ? float(top - (1.5 / m_h) * view.height)
                        : bottom > 0 ? float(bottom + (0.5 / m_h) * view.height)
                                     : 0.0f;
    // The halves aim at the middle of a pixel: 1.5 columns from the left is inside the second
    // column, and 0.5 from the right is inside the last.
    const float axisX = left > 0    ? float(left + (1.5 / m_w) * view.width)
                        : right < 0 ? float(right - (0.5 / m_w) * view.width)
                                    : 0.0f;
    line(view, float(left), axisY, float(right), axisY, 0xFF0000);
    line(view, axisX, float(top), axisX, float(bottom), 0x00FF00);
    if (curve && curve->pointCount() > 0) {
        // This call is why render() takes a curve it can modify.
        curve->rebuildSplines();
        bool first = true;
        float px0 = 0, py0 = 0;
        // Samples every second column and joins neighbours with straight segments: 200 columns
        // give 100 samples and 99 segments. The first sample only sets the starting point.
        for (int i = 0; i < m_w; i += 2) {
            const float x = float(left + double(i) / m_w * view.width);
            const float y = curve->evaluate(x, s.endMode);
            if (!first) {
                line(view, px0, py0, x, y, s.curveColor);
            }
            first = false;
            px0 = x;
            py0 = y;
        }
    }
}

} // namespace TRNGUI

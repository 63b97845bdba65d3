/*
 * Emulates a window's drawing context on a raster of three bytes per pixel, stored row by row from
 * the top, with a text log beside it. The setters keep the brush, pen and text colour, and shapes
 * read them at the moment they are drawn, so a setter has to come before the shapes it colours.
 * Solid shapes reach the raster through put and fill, which clip to it and take a negative colour
 * as "paint nothing"; drawRGB and blitFrom copy whole rows and do their own clipping. Fonts, text,
 * the text background and the clip rectangle go into the log and leave the raster alone.
 */
#include "fluid/ui/soft_paint_struct.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace TRNGUI {

namespace {

// A negative colour is logged in decimal, so "-1" stands apart from real colours; others keep
// their low 24 bits, six digits wide.
std::string hex(int color) {
    if (color < 0) {
        return std::to_string(color);
    }
    char s[16];
    std::snprintf(s, sizeof s, "0x%06x", unsigned(color) & 0xFFFFFFu);
    return s;
}

// Each number brings its own leading space, so the result goes straight after a keyword: "rect" +
// ints({1, 2, 3, 4}) gives "rect 1 2 3 4".
std::string ints(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s += ' ' + std::to_string(v);
    }
    return s;
}

} // namespace

// Negative sizes become 0. m_w and m_h are declared before m_rgb, so they are already set when the
// byte count is taken from them. The raster starts black.
SoftPaintStruct::SoftPaintStruct(int width, int height)
    : m_w(std::max(0, width)), m_h(std::max(0, height)),
      m_rgb(size_t(m_w) * size_t(m_h) * 3, uint8_t(0)) {}

// In a raster 10 wide, pixel (2, 1) starts at byte (1 * 10 + 2) * 3 = 36. The -1 for outside
// cannot be mistaken for a colour, as those run from 0 to 0xFFFFFF.
int SoftPaintStruct::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= m_w || y >= m_h) {
        return -1;
    }
    const uint8_t* p = &m_rgb[(size_t(y) * size_t(m_w) + size_t(x)) * 3];
    return (p[0] << 16) | (p[1] << 8) | p[2];
}

void SoftPaintStruct::put(int x, int y, int color) {
    if (color < 0 || x < 0 || y < 0 || x >= m_w || y >= m_h) {
        return;
    }
    uint8_t* p = &m_rgb[(size_t(y) * size_t(m_w) + size_t(x)) * 3];
    p[0] = uint8_t(color >> 16);
    p[1] = uint8_t(color >> 8);
    p[2] = uint8_t(color);
}

void SoftPaintStruct::fill(int x0, int y0, int x1, int y1, int color) {
    if (color < 0) {
        return;
    }
    // Clipping before the loops keeps a huge rectangle from costing more than the raster's own
    // size. One wholly outside ends up with a range that runs no pass.
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    x1 = std::min(x1, m_w - 1), y1 = std::min(y1, m_h - 1);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            put(x, y, color);
        }
    }
}

void SoftPaintStruct::setBrush(int color) {
    lines.push_back("brush " + hex(color));
    m_brush = color;
}

// The width is only logged; outlines and lines are one pixel thick whatever it says.
void SoftPaintStruct::setPen(int color, int width) {
    lines.push_back("pen " + hex(color) + ints({width}));
    m_pen = color;
}

void SoftPaintStruct::setFont(const FontDesc* desc) {
    lines.push_back(desc ? "font " + std::to_string(desc->pointSize) + ' ' + desc->faceName
                         : std::string("font (null)"));
}

void SoftPaintStruct::setFontParams(int pointSize, int family, int style, int weight,
                                    const char* faceName) {
    lines.push_back("fontParams" + ints({pointSize, family, style, weight}) + ' ' +
                    (faceName ? faceName : "(null)"));
}

void SoftPaintStruct::setDefaultFont() {
    lines.push_back("defaultFont");
}

void SoftPaintStruct::setTextColor(int color) {
    lines.push_back("textColor " + hex(color));
    m_textColor = color;
}

void SoftPaintStruct::setTextBackground(int color) {
    lines.push_back("textBackground " + hex(color));
}

// Right and bottom are exclusive: corners 10 10 20 15 paint 10 x 5 pixels. Reversed corners are
// logged but paint nothing.
void SoftPaintStruct::drawRectCorners(int left, int top, int right, int bottom) {
    lines.push_back("corners" + ints({left, top, right, bottom}));
    if (right < left || bottom < top) {
        return;
    }
    drawRect(left, top, right - left, bottom - top);
    // drawRect logs its own line before it can return, so exactly one line is taken off and
    // "corners" stays last.
    lines.pop_back();
}

void SoftPaintStruct::drawRect(int x, int y, int width, int height) {
    lines.push_back("rect" + ints({x, y, width, height}));
    if (width < 0 || height < 0) {
        return;
    }
    // The interior goes first because the outline shares its border pixels and must cover them.
    // fill takes inclusive ends: x 10 and width 4 cover 10 to 13.
    fill(x, y, x + width - 1, y + height - 1, m_brush);
    // Without the size test a rectangle of width 0 and height 5 would still get its left edge
    // painted as a column.
    if (m_pen >= 0 && width > 0 && height > 0) {
        fill(x, y, x + width - 1, y, m_pen);
        fill(x, y + height - 1, x + width - 1, y + height - 1, m_pen);
        fill(x, y, x, y + height - 1, m_pen);
        fill(x + width - 1, y, x + width - 1, y + height - 1, m_pen);
    }
}

// Corners are painted square; the radius shows only in the log, where this line replaces the one
// drawRect wrote.
void SoftPaintStruct::drawRoundRect(int x, int y, int width, int height, int radius) {
    drawRect(x, y, width, height);
    lines.back() = "roundRect" + ints({x, y, width, height, radius});
}

void SoftPaintStruct::drawRoundRect2(int x, int y, int width, int height, int radius) {
    drawRect(x, y, width, height);
    lines.back() = "roundRect2" + ints({x, y, width, height, radius});
}

void SoftPaintStruct::drawRGBA(int x, int y, int width, int height, const uint8_t* pixels) {
    lines.push_back("rgba" + ints({x, y, width, height}));
    if (!pixels || width <= 0 || height <= 0) {
        return;
    }
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            const uint8_t* p = pixels + (size_t(j) * size_t(width) + size_t(i)) * 4;
            // The -1 from pixel serves as the clip test, so only pixels inside the raster are
            // blended.
            const int old = pixel(x + i, y + j);
            if (old < 0) {
                continue;
            }
            const int a = p[3];
            // Colours are not premultiplied: source 200 over 100 with alpha 51 gives (200 * 51 +
            // 100 * 204) / 255 = 120. Alpha 0 keeps the old pixel, 255 replaces it.
            auto mix = [&](int src, int dst) { return (src * a + dst * (255 - a)) / 255; };
            put(x + i, y + j,
                (mix(p[0], old >> 16) << 16) | (mix(p[1], (old >> 8) & 0xFF) << 8) |
                    mix(p[2], old & 0xFF));
        }
    }
}

void SoftPaintStruct::drawRGB(int x, int y, int width, int height, const uint8_t* pixels) {
    lines.push_back("rgb" + ints({x, y, width, height}));
    if (!pixels || width <= 0 || height <= 0) {
        return;
    }
    // With x = -2 and width 5, columns 0 to 2 are visible, and each source row is read from its
    // column 2. The empty case must leave here, since a negative x1 - x0 would turn into a huge
    // byte count.
    const int x0 = std::max(0, x), x1 = std::min(m_w, x + width);
    if (x0 >= x1) {
        return;
    }
    for (int j = std::max(0, y); j < std::min(m_h, y + height); ++j) {
        const uint8_t* src = pixels + (size_t(j - y) * size_t(width) + size_t(x0 - x)) * 3;
        std::memcpy(&m_rgb[(size_t(j) * size_t(m_w) + size_t(x0)) * 3], src, size_t(x1 - x0) * 3);
    }
}

// Fills with the brush and draws no outline. Fewer than three points are logged but not painted.
void SoftPaintStruct::drawPolygon(const Point* points, int count) {
    std::string s = "polygon";
    for (int i = 0; points && i < count; ++i) {
        s += ints({points[i].x, points[i].y});
    }
    lines.push_back(s);
    if (!points || count < 3) {
        return;
    }
    int top = points[0].y, bottom = points[0].y;
    for (int i = 1; i < count; ++i) {
        top = std::min(top, points[i].y);
        bottom = std::max(bottom, points[i].y);
    }
    // Odd-even rule, sampled at pixel centres.
    for (int y = std::max(top, 0); y <= std::min(bottom, m_h - 1); ++y) {
        const double cy = y + 0.5;
        std::vector<double> xs;
        // j trails i by one and starts at the last point, so the closing edge is tested too.
        for (int i = 0, j = count - 1; i < count; j = i++) {
            const Point a = points[j], b = points[i];
            // An edge counts when its ends lie on different sides of the centre line. Horizontal
            // edges never do, so the division below cannot be by zero.
            if ((a.y <= cy) != (b.y <= cy)) {
                xs.push_back(a.x + (cy - a.y) * double(b.x - a.x) / double(b.y - a.y));
            }
        }
        std::sort(xs.begin(), xs.end());
        for (size_t k = 0; k + 1 < xs.size(); k += 2) {
            // Crossings at 2.0 and 6.0 paint pixels 2 to 5; the right end is exclusive, so
            // neighbouring polygons do not overlap there.
            for (int x = int(xs[k] + 0.5); x < int(xs[k + 1] + 0.5); ++x) {
                put(x, y, m_brush);
            }
        }
    }
}

// A null text leaves no log line at all. The colour is logged between the alignment and the text,
// as in "text 5 5 0 0x000000 1.0K".
void SoftPaintStruct::drawText(int x, int y, const char* text, int align, const Rect*) {
    if (!text) {
        return;
    }
    lines.push_back("text" + ints({x, y, align}) + ' ' + hex(m_textColor) + ' ' + text);
}

void SoftPaintStruct::drawLine(int x1, int y1, int x2, int y2) {
    lines.push_back("line" + ints({x1, y1, x2, y2}));
    // Bresenham, the last point excluded as the window system's lines are.
    const int dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
    const int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    // dy is held negative, so err sums both axes. From (0, 0) to (3, 1) err starts at 2 and the
    // pixels are (0, 0), (1, 0) and (2, 1). Equal end points paint nothing.
    int err = dx + dy;
    for (int x = x1, y = y1; x != x2 || y != y2;) {
        put(x, y, m_pen);
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

void SoftPaintStruct::drawCircle(int cx, int cy, int r) {
    lines.push_back("circle" + ints({cx, cy, r}));
    if (r < 0) {
        return;
    }
    // Pixels beyond radius r - 1 form the outline. For r = 3, offset (2, 0) has d = 4 and takes
    // the brush, while (2, 1) has d = 5 and takes the pen. With r = 0 the single pixel takes the
    // brush.
    const long long r2 = (long long)r * r, inner = (long long)(r - 1) * (r - 1);
    for (int y = -r; y <= r; ++y) {
        for (int x = -r; x <= r; ++x) {
            const long long d = (long long)x * x + (long long)y * y;
            if (d <= r2) {
                put(cx + x, cy + y, d > inner && m_pen >= 0 ? m_pen : m_brush);
            }
        }
    }
}

void SoftPaintStruct::setClipRect(int left, int top, int right, int bottom) {
    lines.push_back("clip" + ints({left, top, right, bottom}));
}

// Copies the common top-left area, row by row because the two widths may differ. A null source or
// another kind of context leaves just the log line.
void SoftPaintStruct::blitFrom(PaintStruct* source) {
    lines.push_back("blit");
    auto* soft = dynamic_cast<SoftPaintStruct*>(source);
    if (!soft) {
        return;
    }
    const int w = std::min(m_w, soft->m_w), h = std::min(m_h, soft->m_h);
    for (int y = 0; y < h; ++y) {
        std::memcpy(&m_rgb[size_t(y) * size_t(m_w) * 3],
                    &soft->m_rgb[size_t(y) * size_t(soft->m_w) * 3], size_t(w) * 3);
    }
}

void SoftPaintStruct::getTextExtent(const char* text, int* width, int* height) {
    // A fixed 6 x 12 cell per byte: enough for placing, no font here.
    const int n = text ? int(std::strlen(text)) : 0;
    if (width) {
        *width = 6 * n;
    }
    if (height) {
        *height = 12;
    }
}

// Succeeds only for the raster's exact size; dst must then hold width * height * 3 bytes.
int SoftPaintStruct::readPixels(void* dst, int width, int height) {
    if (!dst || width != m_w || height != m_h) {
        return 0;
    }
    std::memcpy(dst, m_rgb.data(), m_rgb.size());
    return 1;
}

} // namespace TRNGUI

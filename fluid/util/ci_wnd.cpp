/*
 * Software drawing on a CIWnd's pixel array. Float primitives pass through map, which applies the
 * scaling and y-up flags, and then splat a point over its four neighbouring pixels with blend;
 * integer primitives scale with scaleX and scaleY and mostly write through put. resizeSurface must
 * have supplied pixels first, and the memory DC's bitmap lies over that same array, so text and
 * primitives land in one image.
 */
#include "fluid/util/ci_wnd.h"

#include "fluid/util/fluid_alloc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace TRNUtils {

namespace {

constexpr int kMaxOutlinePoints = 1 << 20;

bool finite(float v) {
    return std::isfinite(v);
}

} // namespace

bool CIWnd::resizeSurface(int w, int h) {
    if (w == width && h == height && pixels) {
        return true;
    }
    w = w < 1 ? 1 : w;
    h = h < 1 ? 1 : h;
    // Compared again after clamping: a request for 0 x 0 on a 1 x 1 surface has become 1 x 1 and
    // keeps its pixels.
    if (w == width && h == height && pixels) {
        return true;
    }
    // The bitmap uses the pixel array as its storage, so it has to go before the array is freed.
    releaseBitmap();
    freeArray(pixels);
    pixels = nullptr;
    surfaceFlags |= kDirty;
    const size_t n = size_t(w) * size_t(h);
    // The pixel count must fit an int: 50000 x 50000 is 2.5e9 and is refused, leaving no pixels
    // and a size of -1.
    if (n > size_t(INT32_MAX)) {
        width = height = -1;
        return false;
    }
    pixels = allocArray<uint32_t>(n);
    if (!pixels) {
        width = height = -1;
        return false;
    }
    std::memset(pixels, 0, n * sizeof(uint32_t));
    width = w;
    height = h;
    if (memoryDc) {
        KovaOS::BITMAPINFO bi;
        bi.bmiHeader.biWidth = w;
        // A negative height makes the bitmap top-down, matching the row order of pixels.
        bi.bmiHeader.biHeight = -h;
        bitmap = KovaOS::createDIBSectionOver(&bi, pixels);
        if (bitmap) {
            KovaOS::HGDIOBJ had = KovaOS::selectObject(memoryDc, bitmap);
            // The first object selected out is the DC's own bitmap; releaseBitmap needs it later,
            // so it is not overwritten.
            if (!m_firstBitmap) {
                m_firstBitmap = had;
            }
        }
    }
    return true;
}

bool CIWnd::map(float& x, float& y) const {
    if (!pixels || !finite(x) || !finite(y)) {
        return false;
    }
    if (surfaceFlags & kNormalised) {
        x *= float(width);
        y *= float(height);
    }
    if (surfaceFlags & kYUp) {
        // Turned after scaling, because height is in pixels: on 10 rows, normalised y 0.5 becomes
        // 5 and then 4.
        y = float(height) - y - 1.0f;
    }
    // Scaling can overflow a finite input to infinity, hence the second check.
    return finite(x) && finite(y);
}

int CIWnd::scaleX(int x) const {
    // The product is formed in double and clamped so that the conversion to int stays defined.
    return (surfaceFlags & kNormalised) ? int(std::clamp(double(x) * width, -1e9, 1e9)) : x;
}

int CIWnd::scaleY(int y) const {
    return (surfaceFlags & kNormalised) ? int(std::clamp(double(y) * height, -1e9, 1e9)) : y;
}

void CIWnd::blend(int x, int y, uint32_t c, int w) {
    if (x < 0 || y < 0 || x >= width || y >= height || w <= 0) {
        return;
    }
    uint32_t& p = pixels[size_t(y) * size_t(width) + size_t(x)];
    uint32_t out = p & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        const int pc = int((p >> shift) & 0xFF);
        const int cc = int((c >> shift) & 0xFF);
        // Weight 2048 gives the full colour. White into black at 768 gives 195840 >> 11 = 95;
        // black into white gives 255 - 96 = 159, as the shift rounds down.
        const int v = pc + ((w * (cc - pc)) >> 11);
        out |= uint32_t(v & 0xFF) << shift;
    }
    p = out;
}

void CIWnd::splat(float x, float y, uint32_t c) {
    // Nothing of a point this far out reaches the surface (and its floor would not fit an int).
    if (!(x > -2.0f && y > -2.0f && x < float(width) + 2.0f && y < float(height) + 2.0f)) {
        return;
    }
    const float alpha = (surfaceFlags & kAlpha) ? float(c >> 24) / 255.0f : 1.0f;
    const float fx0 = std::floor(x), fy0 = std::floor(y);
    const int ix = int(fx0), iy = int(fy0);
    const float fx = x - fx0, fy = y - fy0;
    const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    for (int k = 0; k < 4; ++k) {
        // Bit 0 of k picks the column and bit 1 the row. Without alpha, a point with fractions
        // 0.25 and 0.5 gets weights 768, 256, 768 and 256, which sum to 2048.
        blend(ix + (k & 1), iy + (k >> 1), c, int(std::floor(w[k] * alpha * 2048.0f + 0.5f)));
    }
}

void CIWnd::plot(float x, float y, uint32_t c) {
    if (map(x, y)) {
        splat(x, y, c);
    }
}

void CIWnd::drawLine(float x0, float y0, float x1, float y1, uint32_t c, uint32_t mask) {
    if (!map(x0, y0) || !map(x1, y1)) {
        return;
    }
    const float W = float(width), H = float(height);
    if ((x0 < 0 && x1 < 0) || (y0 < 0 && y1 < 0) || (x0 > W && x1 > W) || (y0 > H && y1 > H)) {
        return;
    }
    // Liang-Barsky against [0, width] x [0, height].
    float t0 = 0.0f, t1 = 1.0f;
    const float dx = x1 - x0, dy = y1 - y0;
    // Each pair is one edge: a negative first value raises t0, a positive one lowers t1, and zero
    // means parallel, outside when the second is negative. A line from x = -10 to 10 has {-20,
    // -10} for the left edge, so t0 becomes 0.5 and drawing starts at x = 0.
    const float pq[4][2] = {{-dx, x0}, {dx, W - x0}, {-dy, y0}, {dy, H - y0}};
    for (const auto& e : pq) {
        if (e[0] == 0.0f) {
            if (e[1] < 0.0f) {
                return;
            }
            continue;
        }
        const float r = e[1] / e[0];
        if (e[0] < 0.0f) {
            t0 = std::fmax(t0, r);
        } else {
            t1 = std::fmin(t1, r);
        }
    }
    if (t0 > t1) {
        return;
    }
    const float sx = x0 + dx * t0, sy = y0 + dy * t0;
    const float ex = x0 + dx * t1, ey = y0 + dy * t1;
    const float longest = std::fmax(std::fabs(ex - sx), std::fabs(ey - sy));
    // Two points per pixel along the longer axis, at least one. Clipping first is what bounds this
    // count. The end point is not plotted, so joined lines don't blend their shared corner twice.
    int n = 2 * int(std::lround(longest));
    n = n < 1 ? 1 : n;
    for (int i = 0; i < n; ++i) {
        const float f = float(i) / float(n);
        splat(sx + (ex - sx) * f, sy + (ey - sy) * f, (mask & uint32_t(i)) ? c ^ 0xFFFFFFu : c);
    }
}

void CIWnd::lineTo(float x, float y, uint32_t c) {
    // The pen stays in the caller's coordinates, since drawLine maps its own copies. It moves even
    // when nothing is drawn.
    drawLine(penX, penY, x, y, c, 0);
    penX = x;
    penY = y;
}

void CIWnd::put(int x, int y, uint32_t c) {
    if (surfaceFlags & kYUp) {
        y = height - y - 1;
    }
    if (pixels && x >= 0 && y >= 0 && x < width && y < height) {
        pixels[size_t(y) * size_t(width) + size_t(x)] = c;
    }
}

void CIWnd::drawDashedRect(int x0, int y0, int x1, int y1) {
    if (!pixels) {
        return;
    }
    x0 = scaleX(x0), x1 = scaleX(x1), y0 = scaleY(y0), y1 = scaleY(y1);
    // A band dragged up or to the left arrives with its corners reversed.
    if (x1 < x0) {
        std::swap(x0, x1);
    }
    if (y1 < y0) {
        std::swap(y0, y1);
    }
    // Dashes follow surface coordinates, not the rectangle's corner: 0 to 3 black, 4 to 7 white.
    auto dash = [](int a) { return ((a / 4) % 2 == 0) ? 0x000000u : 0xFFFFFFu; };
    // Bounds the loop for huge rectangles; put drops whatever still falls outside.
    const int xa = std::max(x0, -1), xb = std::min(x1, width + 1);
    for (int x = xa; x < xb; ++x) {
        put(x, y0, dash(x));
        put(x, y1, dash(x));
    }
    const int ya = std::max(y0, -1), yb = std::min(y1, height + 1);
    for (int y = ya; y < yb; ++y) {
        put(x0, y, dash(y));
        put(x1, y, dash(y));
    }
}

void CIWnd::fillRect(int x, int y, int w, int h, uint32_t c) {
    if (!pixels) {
        return;
    }
    int64_t xa = scaleX(x), ya = scaleY(y);
    // 64-bit sums keep a large origin plus a large size from overflowing. With x = 4 and w = -2
    // the swap below gives columns 2 and 3.
    int64_t xb = xa + int64_t(scaleX(w)), yb = ya + int64_t(scaleY(h));
    if (xb < xa) {
        std::swap(xa, xb);
    }
    if (yb < ya) {
        std::swap(ya, yb);
    }
    xa = std::max<int64_t>(xa, 0), xb = std::min<int64_t>(xb, width);
    ya = std::max<int64_t>(ya, 0), yb = std::min<int64_t>(yb, height);
    for (int64_t yy = ya; yy < yb; ++yy) {
        for (int64_t xx = xa; xx < xb; ++xx) {
            put(int(xx), int(yy), c);
        }
    }
}

void CIWnd::addToPixel(int x, int y, uint32_t c) {
    if (!pixels) {
        return;
    }
    x = scaleX(x), y = scaleY(y);
    if (surfaceFlags & kYUp) {
        y = height - y - 1;
    }
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    uint32_t& p = pixels[size_t(y) * size_t(width) + size_t(x)];
    uint32_t out = p & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        // The mask drops each byte's carry, so 0xF0 + 0x20 leaves 0x10 and the next colour is
        // untouched.
        out |= (((p >> shift) + (c >> shift)) & 0xFF) << shift;
    }
    p = out;
}

void CIWnd::drawEllipse(float cx, float cy, float rx, float ry, uint32_t c, bool filled) {
    if (!finite(rx) || !finite(ry) || !map(cx, cy)) {
        return;
    }
    if (surfaceFlags & kNormalised) {
        rx *= float(width);
        ry *= float(height);
    }
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    if (!finite(rx) || !finite(ry)) {
        return;
    }
    if (filled) {
        if (!(rx > 0.0f) || !(ry > 0.0f)) {
            return;
        }
        // One pixel beyond the radii, clipped: every pixel the rule can touch.
        const double xa = std::max(0.0, std::floor(double(cx) - rx - 1));
        const double xb = std::min(double(width) - 1, std::ceil(double(cx) + rx + 1));
        const double ya = std::max(0.0, std::floor(double(cy) - ry - 1));
        const double yb = std::min(double(height) - 1, std::ceil(double(cy) + ry + 1));
        for (int y = int(ya); y <= int(yb) && ya <= yb; ++y) {
            for (int x = int(xa); x <= int(xb) && xa <= xb; ++x) {
                const float dx = float(x) - cx, dy = float(y) - cy;
                // F is 1 on the outline, and G is the squared gradient, with a tiny term that
                // avoids dividing by zero at the centre. u approximates the signed squared
                // distance to the edge, positive inside. On the edge u = 0 gives weight 1024, half
                // the colour; u = 1 gives 2048 and u = -1 gives 0.
                const float F = (dx / rx) * (dx / rx) + (dy / ry) * (dy / ry);
                const float gx = 2 * dx / (rx * rx), gy = 2 * dy / (ry * ry);
                const float G = gx * gx + gy * gy + 1e-12f;
                const float t = (1 - F) / G;
                const float u = std::copysign(G * t * t, t);
                if (u / 2 < -0.5f) {
                    continue;
                }
                if (u / 2 >= 0.5f) {
                    pixels[size_t(y) * size_t(width) + size_t(x)] = c;
                } else {
                    blend(x, y, c, int(std::floor(u * 1024.0f + 1024.5f)));
                }
            }
        }
        return;
    }
    if (!(rx + ry >= 1e-6f)) {
        return;
    }
    const double h = double(rx - ry) * (rx - ry) / (double(rx + ry) * (rx + ry));
    // Ramanujan's perimeter approximation, used for about one point per pixel plus 16. Radii 5 and
    // 5 give 31.4, so 47 points.
    const double perimeter = M_PI * (rx + ry) * (1 + 3 * h / (10 + std::sqrt(4 - 3 * h)));
    const double count = 16.0 + perimeter;
    const int n = count > kMaxOutlinePoints ? kMaxOutlinePoints : int(count);
    const float s = float(2 * M_PI / n);
    // At least 16 points keeps s below 0.4 and the root real. As s and co square-sum to 1, the
    // repeated rotation stays on the unit circle without a sine per point.
    const float co = std::sqrt(1 - s * s);
    float u = 1.0f, v = 0.0f;
    for (int i = 0; i < n; ++i) {
        splat(cx + rx * u, cy + ry * v, c);
        // Held apart because v still needs the old u.
        const float nu = co * u - s * v;
        v = s * u + co * v;
        u = nu;
    }
}

bool CIWnd::pointInRect(float x0, float y0, float x1, float y1, float px, float py) {
    return std::fmin(x0, x1) <= px && px < std::fmax(x0, x1) && std::fmin(y0, y1) <= py &&
           py < std::fmax(y0, y1);
}

} // namespace TRNUtils

/*
 * Maps a texture coordinate to a position in the stored image, as a fraction of it or in texels,
 * and answers whether that position lies inside. Both mappings flip v, wrap if asked, and shift
 * from the display window to the data window when the two differ. setWindows stores both windows
 * and decides whether that shift is needed.
 */
#include "texture/buffers/bmp_float_buf.h"

#include <cmath>

namespace KUtils {

namespace {

// fmod into [0, size); NaN for a size of 0.
double wrapInto(double x, double size) {
    double r = std::fmod(x, size);
    if (r < 0.0) {
        r += size;
    }
    return r;
}

} // namespace

int TextureWindow::uvToUnit(TexUV uv, double* u, double* v, int wrap) const {
    // A NaN or infinite coordinate has no place in the image, whatever the wrap mode: the
    // reductions below would pass it on as inside.
    if (!std::isfinite(uv.u) || !std::isfinite(uv.v)) {
        return 0;
    }
    if (!useWindows) {
        double uu = uv.u;
        double vv = 1.0f - uv.v;
        // Subtracting the floor keeps the fraction: -0.25 becomes 0.75 and 1.0 becomes 0.
        if (wrap) {
            uu -= std::floor(uu);
            vv -= std::floor(vv);
            *u = uu;
            *v = vv;
            return uu < 1.0 && vv < 1.0 ? 1 : 0; // rounding can reach 1 for tiny negatives
        }
        *u = uu;
        *v = vv;
        return uu >= 0.0 && uu <= 1.0 && vv >= 0.0 && vv <= 1.0;
    }
    double xs = uv.u * float(displayWidth);
    double ys = (1.0f - uv.v) * float(displayHeight);
    if (wrap) {
        xs = wrapInto(xs, displayWidth);
        ys = wrapInto(ys, displayHeight);
    }
    // With display x 0 and width 100, data x 20 and width 50, a u of 0.5 gives xs 50 and uu (0 -
    // 20 + 50) / 50 = 0.6.
    const double uu = (double(displayX - dataX) + xs) / dataWidth;
    const double vv = (double(displayY - dataY) + ys) / dataHeight;
    *u = uu;
    *v = vv;
    if (wrap) {
        return uu >= 0.0 && uu < 1.0 && vv >= 0.0 && vv < 1.0;
    }
    return uu >= 0.0 && uu <= 1.0 && vv >= 0.0 && vv <= 1.0;
}

int TextureWindow::uvToTexel(TexUV uv, double* x, double* y, int wrap) const {
    if (!std::isfinite(uv.u) || !std::isfinite(uv.v)) {
        return 0;
    }
    double xs = uv.u * float(displayWidth);
    double ys = (1.0f - uv.v) * float(displayHeight);
    if (!useWindows) {
        if (wrap) {
            xs = wrapInto(xs, displayWidth);
            ys = wrapInto(ys, displayHeight);
            *x = xs;
            *y = ys;
            // A tiny negative xs can round up to displayWidth in wrapInto, and a size of 0 gives
            // NaN; both fail here.
            return xs >= 0.0 && xs < displayWidth && ys >= 0.0 && ys < displayHeight;
        }
        *x = xs;
        *y = ys;
        // The far edge is excluded, so an unwrapped u of 1 is outside here though uvToUnit accepts
        // it.
        return xs >= 0.0 && xs < displayWidth && ys >= 0.0 && ys < displayHeight;
    }
    if (wrap) {
        xs = wrapInto(xs, displayWidth);
        ys = wrapInto(ys, displayHeight);
    }
    *x = double(displayX - dataX) + xs;
    *y = double(displayY - dataY) + ys;
    return *x >= 0.0 && *x < dataWidth && *y >= 0.0 && *y < dataHeight;
}

void TextureWindow::setWindows(const int32_t* data, const int32_t* display) {
    displayX = display[0];
    displayY = display[1];
    displayWidth = display[2];
    displayHeight = display[3];
    dataX = data[0];
    dataY = data[1];
    dataWidth = data[2];
    dataHeight = data[3];
    useWindows = data[0] == display[0] && data[1] == display[1] && data[2] == display[2] &&
                         data[3] == display[3]
                     ? 0
                     : 1;
}

} // namespace KUtils

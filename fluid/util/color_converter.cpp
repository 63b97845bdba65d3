/*
 * Builds a table of black-body colours by temperature and converts XYZ colours to CIE RGB. The
 * first getColorConverter call fills the record through xyzToCieRgb, entry by entry; later calls
 * return the same pointer, which the static record owns.
 */
#include "fluid/util/color_converter.h"

#include "core/colour_science.h"

#include <memory>

namespace TRNUtils {

namespace {

struct Matrix {
    float m[9];
};

const Matrix& xyzToCieRgbMatrix() {
    static const Matrix matrix = {{2.370672f, -0.900039f, -0.470634f, -0.513883f, 1.425302f,
                                   0.088581f, 0.005298f, -0.014695f, 1.009397f}};
    return matrix;
}

void fill(ColorConverter& c) {
    for (int t = 0; t < ColorConverter::kFirstFilled; ++t) {
        for (int k = 0; k < 3; ++k) {
            c.xyz[t][k] = 0.0f;
            c.rgb[t][k] = 0.0f;
        }
    }
    for (int t = ColorConverter::kFirstFilled; t < ColorConverter::kEntries; ++t) {
        const KUtils::ColorXYZ x = KUtils::blackBodyXYZ(float(t));
        float* xyz = c.xyz[t];
        xyz[0] = x.x * ColorConverter::kXYZScale;
        xyz[1] = x.y * ColorConverter::kXYZScale;
        xyz[2] = x.z * ColorConverter::kXYZScale;
        float* rgb = c.rgb[t];
        rgb[0] = xyz[0];
        rgb[1] = xyz[1];
        rgb[2] = xyz[2];
        // The conversion overwrites its argument, so it works on a copy and the xyz row stays as
        // it is.
        xyzToCieRgb(&c, rgb, true);
        for (int k = 0; k < 3; ++k) {
            rgb[k] *= ColorConverter::kRGBScale;
        }
    }
}

} // namespace

const ColorConverter* getColorConverter() {
    // 240 KB: on the heap, made once by whichever thread comes first.
    static const std::unique_ptr<ColorConverter> record = [] {
        auto r = std::make_unique<ColorConverter>();
        fill(*r);
        return r;
    }();
    return record.get();
}

void xyzToCieRgb(const ColorConverter*, float* colour, bool normalise) {
    const float* m = xyzToCieRgbMatrix().m;
    const float x = colour[0], y = colour[1], z = colour[2];
    float rgb[3] = {m[0] * x + m[1] * y + m[2] * z, m[3] * x + m[4] * y + m[5] * z,
                    m[6] * x + m[7] * y + m[8] * z};
    for (float& v : rgb) {
        // Written as a negation so that NaN, which fails every comparison, also becomes 0.
        if (!(v >= 0.0f)) {
            v = 0.0f;
        }
    }
    if (normalise) {
        const float mean = (rgb[0] + rgb[1] + rgb[2]) / 3.0f;
        if (mean > 1e-6f) {
            // For the input 0, 1, 0 the clamped colour is 0, 1.425302, 0 with mean 0.4751, so s is
            // about 1437.6 and the new mean is 683.
            const float s = 683.0f * y / mean;
            for (float& v : rgb) {
                v *= s;
            }
        }
    }
    colour[0] = rgb[0];
    colour[1] = rgb[1];
    colour[2] = rgb[2];
}

} // namespace TRNUtils

// kova fluid blackbody: the module's black-body colour and its table entries, or a strip of the
// table's colours as a picture.
#include "core/colour_science.h"
#include "fluid/util/color_converter.h"
#include "tools/kova/common/rgb_png.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kovatool {

namespace {

// Gives the table index for a temperature by rounding to the nearest kelvin and clamping to the
// filled entries, so 1500.4 becomes 1500. The clamping happens on the double, before the cast, so
// a huge temperature cannot overflow int.
int tableEntry(double kelvin) {
    const double t = std::floor(kelvin + 0.5);
    if (t < TRNUtils::ColorConverter::kFirstFilled) {
        return TRNUtils::ColorConverter::kFirstFilled;
    }
    return t > TRNUtils::ColorConverter::kEntries - 1 ? TRNUtils::ColorConverter::kEntries - 1
                                                      : int(t);
}

int writeStrip(const FluidBlackbodyOptions& o) {
    const TRNUtils::ColorConverter* table = TRNUtils::getColorConverter();
    std::vector<uint8_t> rgb(size_t(o.width) * size_t(o.height) * 3);
    for (int x = 0; x < o.width; ++x) {
        // Spaces the columns evenly with both ends included: 5 columns from 1000 to 2000 give
        // 1000, 1250, 1500, 1750 and 2000. A single column takes the start, which avoids dividing
        // by zero.
        const double t = o.width > 1 ? o.from + (o.to - o.from) * x / (o.width - 1) : o.from;
        const float* c = table->rgb[tableEntry(t)];
        // Dividing by the largest component keeps the hue and drops the brightness, so (2, 1, 0.5)
        // becomes 255, 128, 64. A colour whose largest component is zero stays black.
        const float m = std::fmax(c[0], std::fmax(c[1], c[2]));
        uint8_t px[3] = {0, 0, 0};
        for (int k = 0; k < 3 && m > 0.0f; ++k) {
            px[k] = uint8_t(std::lround(std::fmin(c[k] / m, 1.0f) * 255.0f));
        }
        for (int y = 0; y < o.height; ++y) {
            uint8_t* p = &rgb[(size_t(y) * size_t(o.width) + size_t(x)) * 3];
            p[0] = px[0], p[1] = px[1], p[2] = px[2];
        }
    }
    const std::string error = writeRgbPng(o.png, o.width, o.height, rgb);
    if (!error.empty()) {
        return fluidFailure(error);
    }
    std::printf("wrote %s: %d x %d, %g K to %g K\n", o.png.c_str(), o.width, o.height, o.from,
                o.to);
    return 0;
}

} // namespace

// A picture path takes over and the listed temperatures are then ignored. Otherwise each line sets
// the directly computed colour beside the table's entry, whose index can differ from the
// temperature through rounding or clamping.
int runFluidBlackbody(const FluidBlackbodyOptions& o) {
    if (!o.png.empty()) {
        return writeStrip(o);
    }
    const TRNUtils::ColorConverter* table = TRNUtils::getColorConverter();
    for (double t : o.temperatures) {
        const KUtils::ColorXYZ c = KUtils::blackBodyXYZ(float(t));
        const double sum = double(c.x) + c.y + c.z;
        // Chromaticity is each component's share of the sum, printed as 0 when the sum is not
        // positive.
        const double x = sum > 0 ? c.x / sum : 0.0;
        const double y = sum > 0 ? c.y / sum : 0.0;
        const int e = tableEntry(t);
        const float* tx = table->xyz[e];
        const float* tr = table->rgb[e];
        std::printf("%g K: XYZ %.6g %.6g %.6g xy %.4f %.4f table[%d] XYZ %.6g %.6g %.6g RGB %.6g "
                    "%.6g %.6g\n",
                    t, double(c.x), double(c.y), double(c.z), x, y, e, double(tx[0]), double(tx[1]),
                    double(tx[2]), double(tr[0]), double(tr[1]), double(tr[2]));
    }
    return 0;
}

} // namespace kovatool

// The module's black-body tables: for every temperature from 150 to 9999 kelvin the XYZ colour
// (blackBodyXYZ times 3.1471528e-10) and its normalised CIE RGB form times 1/6000. Users clamp a
// temperature to 150..9999 before indexing. Filled once, thread-safely, on the first
// getColorConverter call; read-only afterwards.
#pragma once

namespace TRNUtils {

struct ColorConverter {
    static constexpr int kEntries = 10000;
    static constexpr int kFirstFilled = 150;
    static constexpr float kXYZScale = 3.1471528e-10f;
    static constexpr float kRGBScale = 1.0f / 6000.0f;

    float xyz[kEntries][3];
    float rgb[kEntries][3];
};

// The module-wide record.
const ColorConverter* getColorConverter();

// CIE XYZ to CIE 1931 RGB in place; negative (and NaN) components become 0. With normalise,
// a colour whose mean m is above 1e-6 is scaled by 683 * Y / m (Y the input Y). The record
// argument is not used.
void xyzToCieRgb(const ColorConverter* record, float* colour, bool normalise);

} // namespace TRNUtils

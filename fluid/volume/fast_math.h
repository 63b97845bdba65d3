// Fast single-precision exponential and logarithm of the volume shading core, shared by every
// piece that shades per sample. Header-only; the results are fixed bit for bit (tests and stored
// renders compare them), so the constants below must not be "improved".
#pragma once

#include "core/fast_math.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace TrnVolume {

// e^x by the rational base-2 approximation. Relative error about 1e-5 on [-80, 80]. Arguments
// whose formula leaves the 32-bit range (NaN, +inf) give 0 rather than an undefined conversion.
inline float fastExp(float x) {
    const float p = x * 1.442695f;
    // The rational part in double: in float its cancellation near -126 loses the low bits.
    const double offset = p < 0.0f ? 1.0 : 0.0;
    const double q = p < -126.0f ? -126.0 : double(p);
    const double z = q - std::trunc(q) + offset;
    const double v = 8388608.0 * (q + 121.274055 + 27.728024 / (4.8425255 - z) - 1.4901291 * z);
    if (!(v >= 0.0) || !(v < 4294967296.0)) {
        return 0.0f;
    }
    return std::bit_cast<float>(static_cast<uint32_t>(static_cast<int64_t>(v)));
}

// The four-lane forms are the core's (core/fast_math.h).
using KUtils::fastExp4;
using KUtils::fastLog4;
using KUtils::Float4;

} // namespace TrnVolume

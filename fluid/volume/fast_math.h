// Fast single-precision exponential and logarithm of the volume shading core, shared by every
// piece that shades per sample. Header-only; the results are fixed bit for bit (tests and stored
// renders compare them), so the constants below must not be "improved".
#pragma once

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

struct Float4 {
    float v[4];
};

// Natural logarithm of four lanes (the Cephes logf polynomial). A denormal lane gives the
// logarithm of the smallest normal float; lanes not greater than zero (NaN included) give 0.
inline Float4 fastLog4(const Float4& in) {
    Float4 out;
    for (int i = 0; i < 4; ++i) {
        const float a = in.v[i];
        if (!(a > 0.0f)) {
            out.v[i] = 0.0f;
            continue;
        }
        float x = a < 1.17549435e-38f ? 1.17549435e-38f : a;
        const uint32_t bits = std::bit_cast<uint32_t>(x);
        float e = float(int32_t(bits >> 23) - 127);
        x = std::bit_cast<float>((bits & 0x807fffffu) | 0x3f000000u); // mantissa in [0.5, 1)
        e += 1.0f;
        if (x < 0.70710677f) {
            e -= 1.0f;
            x = x + x - 1.0f;
        } else {
            x = x - 1.0f;
        }
        const float z = x * x;
        float y = 7.0376836292e-2f;
        y = y * x - 1.1514610310e-1f;
        y = y * x + 1.1676998740e-1f;
        y = y * x - 1.2420140846e-1f;
        y = y * x + 1.4249322787e-1f;
        y = y * x - 1.6668057665e-1f;
        y = y * x + 2.0000714765e-1f;
        y = y * x - 2.4999993993e-1f;
        y = y * x + 3.3333331174e-1f;
        y = y * x * z;
        y += e * -0.00021219444f;
        y += -0.5f * z;
        x = x + y;
        x += e * 0.6933594f;
        out.v[i] = x;
    }
    return out;
}

// e^x of four lanes (the Cephes expf polynomial), the argument clamped to +-88.37626. A NaN lane
// gives 0.
inline Float4 fastExp4(const Float4& in) {
    Float4 out;
    for (int i = 0; i < 4; ++i) {
        float x = in.v[i];
        if (std::isnan(x)) {
            out.v[i] = 0.0f;
            continue;
        }
        x = x > 88.37626f ? 88.37626f : (x < -88.37626f ? -88.37626f : x);
        const float fx = std::floor(x * 1.44269504088896341f + 0.5f);
        x = x - fx * 0.693359375f - fx * -2.12194440e-4f;
        const float z = x * x;
        float y = 1.9875691500e-4f;
        y = y * x + 1.3981999507e-3f;
        y = y * x + 8.3334519073e-3f;
        y = y * x + 4.1665795894e-2f;
        y = y * x + 1.6666665459e-1f;
        y = y * x + 5.0000001201e-1f;
        y = y * z + x + 1.0f;
        // fx lies in -127 .. 128 here; 2^fx is built in two factors so fx = 128 stays finite.
        const int n = int(fx);
        const int h = n / 2;
        y *= std::bit_cast<float>(uint32_t(h + 127) << 23);
        y *= std::bit_cast<float>(uint32_t(n - h + 127) << 23);
        out.v[i] = y;
    }
    return out;
}

} // namespace TrnVolume

// Fast four-lane natural logarithm and exponential shared by the volume shading and the BSDF
// family. Header-only; the results are fixed bit for bit (tests and stored renders compare
// them), so the constants below must not be "improved".
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace KUtils {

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

} // namespace KUtils

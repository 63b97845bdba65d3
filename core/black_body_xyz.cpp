/*
 * Computes the XYZ colour of a black body by summing Planck's law over 71 wavelengths, each sample
 * weighted by the three tables at the same index. The sums are not normalised, so they carry
 * brightness as well as hue. Only constants are shared, so calls do not affect one another.
 */
#include "core/colour_science.h"

#include <cmath>

namespace KUtils {

namespace {

// x-bar, y-bar and z-bar at 360, 365, ... 710 nm.
constexpr float kXBar[kBlackBodyXYZSamples] = {
    0,    0,    0,    0,    0,    0,    0,    0.01, 0.02, 0.04, 0.08, 0.14, 0.2,  0.26, 0.31,
    0.36, 0.38, 0.39, 0.37, 0.34, 0.3,  0.25, 0.2,  0.13, 0.08, 0.04, 0.02, 0.01, 0,    0.02,
    0.04, 0.07, 0.12, 0.17, 0.24, 0.3,  0.38, 0.45, 0.53, 0.62, 0.71, 0.79, 0.88, 0.95, 1.01,
    1.07, 1.12, 1.13, 1.12, 1.09, 1.03, 0.95, 0.86, 0.75, 0.65, 0.54, 0.43, 0.34, 0.27, 0.2,
    0.15, 0.11, 0.08, 0.06, 0.04, 0.03, 0.02, 0.01, 0.01, 0.01, 0};
// Peaks at 1 for entries 39 and 40, that is 555 and 560 nm.
constexpr float kYBar[kBlackBodyXYZSamples] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0.01, 0.01, 0.02, 0.03, 0.04,
    0.05, 0.06, 0.07, 0.09, 0.11, 0.13, 0.15, 0.19, 0.22, 0.25, 0.3,  0.34, 0.4,  0.46, 0.53,
    0.61, 0.69, 0.76, 0.82, 0.88, 0.92, 0.96, 0.98, 0.99, 1,    1,    0.98, 0.96, 0.92, 0.87,
    0.83, 0.78, 0.72, 0.66, 0.59, 0.53, 0.46, 0.4,  0.34, 0.28, 0.23, 0.18, 0.14, 0.11, 0.08,
    0.06, 0.04, 0.03, 0.02, 0.02, 0.01, 0.01, 0.01, 0,    0,    0};
constexpr float kZBar[kBlackBodyXYZSamples] = {
    0,    0,    0,    0,    0,    0,    0.01, 0.03, 0.09, 0.2,  0.39, 0.66, 0.97, 1.28, 1.55,
    1.8,  1.97, 2.03, 1.99, 1.9,  1.75, 1.55, 1.32, 1.03, 0.77, 0.57, 0.42, 0.3,  0.22, 0.16,
    0.11, 0.08, 0.06, 0.04, 0.03, 0.02, 0.01, 0.01, 0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

// SI units, so wavelengths must be in metres.
constexpr double kC1 = 3.7417712843186317e-16; // 2 pi h c^2
constexpr double kC2 = 1.9864455003959036e-25; // h c
constexpr double kBoltzmann = 1.3806504e-23;

} // namespace

ColorXYZ blackBodyXYZ(float temperature) {
    // Written as a negation so that NaN is turned away too; zero would divide by zero in the
    // exponent.
    if (!(temperature > 0.0f)) {
        return {0.0f, 0.0f, 0.0f};
    }
    float x = 0.0f, y = 0.0f, z = 0.0f;
    for (int i = 0; i < kBlackBodyXYZSamples; ++i) {
        // Sample 10 is 10 * 5 + 360 = 410 nm, or 4.1e-7 m.
        const float lambda = float(i) * kBlackBodyXYZStep * 1e-9f + kBlackBodyXYZStart * 1e-9f;
        const double l = double(lambda);
        // At around 10 K the exponential overflows to infinity and the quotient becomes 0, so such
        // samples simply add nothing.
        const double m =
            kC1 / (std::pow(l, 5.0) * (std::exp(kC2 / (l * kBoltzmann * temperature)) - 1.0));
        const float radiance = float(m);
        x += radiance * kXBar[i];
        y += radiance * kYBar[i];
        z += radiance * kZBar[i];
    }
    // The common sample width is applied once, in nanometres although the radiance is per metre.
    // This scales all three sums alike and leaves their ratios unchanged.
    return {x * kBlackBodyXYZStep, y * kBlackBodyXYZStep, z * kBlackBodyXYZStep};
}

} // namespace KUtils

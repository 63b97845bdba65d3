/*
 * Looks up colour-matching values and a glass's refractive index for one wavelength.
 * wavelengthToXYZ wraps the three constant tables as evenly spaced spectra and interpolates in
 * each, while dispersedIOR is a closed formula that reads no table. The two expect different
 * units, nanometres and micrometres.
 */
#include "shader/bsdf/spectrum.h"

namespace KUtils {

float RegularSpectrum::eval(float w) const {
    // The negated comparisons also turn away a NaN wavelength, which would otherwise reach the
    // integer conversion.
    if (!(w >= start) || !(w < end) || count < 2 || !samples) {
        return 0.0f;
    }
    // Position in sample steps. Over 360 to 710 with 71 samples, 362.5 gives t = 0.5, halfway
    // between the first two.
    const float t = (w - start) * float(count - 1) / (end - start);
    const int64_t i = int64_t(t);
    // Rounding can lift t to count - 1 just below end, where samples[i + 1] would lie outside the
    // array.
    if (i < 0 || uint64_t(i) >= count - 1) {
        return 0.0f;
    }
    const float f = t - float(i);
    return (1.0f - f) * samples[i] + f * samples[i + 1];
}

namespace ColourMatching {

// Two decimals: the telling rows and maxima as given; between them the CIE 1964 10-degree
// observer's single-lobe fit (Wyman, Sloan and Shirley 2013), rounded and kept below the maximum.
const float x[kCount] = {
    0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.01f, 0.02f, 0.02f, 0.06f, 0.09f, 0.14f,
    0.20f, 0.26f, 0.31f, 0.36f, 0.38f, 0.40f, 0.38f, 0.34f, 0.30f, 0.24f, 0.18f, 0.13f,
    0.08f, 0.07f, 0.05f, 0.05f, 0.00f, 0.06f, 0.08f, 0.10f, 0.12f, 0.17f, 0.22f, 0.28f,
    0.38f, 0.43f, 0.51f, 0.62f, 0.70f, 0.79f, 0.89f, 0.97f, 1.01f, 1.09f, 1.12f, 1.13f,
    1.12f, 1.08f, 1.02f, 0.94f, 0.86f, 0.75f, 0.65f, 0.54f, 0.43f, 0.36f, 0.28f, 0.21f,
    0.15f, 0.11f, 0.08f, 0.05f, 0.04f, 0.02f, 0.01f, 0.01f, 0.01f, 0.00f, 0.00f};
// Peaks at 1.00 in entry 39, which is 360 + 39 * 5 = 555 nm.
const float y[kCount] = {
    0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.01f, 0.01f,
    0.02f, 0.02f, 0.02f, 0.03f, 0.06f, 0.06f, 0.07f, 0.09f, 0.13f, 0.14f, 0.18f, 0.22f,
    0.25f, 0.31f, 0.36f, 0.42f, 0.46f, 0.55f, 0.61f, 0.68f, 0.76f, 0.81f, 0.86f, 0.91f,
    0.96f, 0.98f, 0.99f, 1.00f, 0.99f, 0.99f, 0.97f, 0.93f, 0.87f, 0.83f, 0.77f, 0.71f,
    0.66f, 0.58f, 0.51f, 0.45f, 0.40f, 0.33f, 0.28f, 0.23f, 0.18f, 0.16f, 0.13f, 0.10f,
    0.06f, 0.06f, 0.05f, 0.04f, 0.02f, 0.02f, 0.01f, 0.01f, 0.00f, 0.01f, 0.00f};
const float z[kCount] = {
    0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.01f, 0.02f, 0.06f, 0.09f, 0.24f, 0.41f, 0.65f,
    0.97f, 1.25f, 1.55f, 1.81f, 1.97f, 2.03f, 2.02f, 1.92f, 1.75f, 1.50f, 1.26f, 1.02f,
    0.77f, 0.61f, 0.45f, 0.33f, 0.22f, 0.16f, 0.11f, 0.07f, 0.06f, 0.03f, 0.02f, 0.01f,
    0.01f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f,
    0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f,
    0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f};

} // namespace ColourMatching

XYZ wavelengthToXYZ(float nm) {
    using namespace ColourMatching;
    // The position of the last sample, 710, not one step past it; otherwise the spacing in eval
    // would no longer be 5 nm.
    constexpr float end = kStart + float(kCount - 1) * kStep;
    const RegularSpectrum sx(kStart, end, kCount, x), sy(kStart, end, kCount, y),
        sz(kStart, end, kCount, z);
    return {sx.eval(nm), sy.eval(nm), sz.eval(nm)};
}

float dispersedIOR(float w, float n, float abbe) {
    const float b = (n - 1.0f) / abbe * 0.5234538f;
    // 2.880544 is 1 / 0.5892^2, so both b terms cancel at the sodium line. For n = 1.5 and abbe =
    // 50, b is about 0.00523 and w = 0.4 gives about 1.518. Neither w nor abbe may be 0.
    return n - 2.880544f * b + b / (w * w);
}

} // namespace KUtils

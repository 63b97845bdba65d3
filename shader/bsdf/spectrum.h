// Spectra for glass with dispersion: a spectrum sampled at equal steps, the colour-matching
// tables and the index of refraction at one wavelength from an IOR and an Abbe number. Pure
// functions over read-only tables, callable from any thread.
#pragma once

#include <cstdint>

namespace KUtils {

class Spectrum {
public:
    virtual ~Spectrum() = default;
    // The spectrum's value at wavelength w.
    virtual float eval(float w) const = 0;
};

// Samples at equal steps over [start, end); the samples are not owned.
class RegularSpectrum : public Spectrum {
public:
    RegularSpectrum(float start, float end, uint64_t count, const float* samples)
        : start(start), end(end), count(count), samples(samples) {}
    ~RegularSpectrum() override = default;
    // 0 outside [start, end) and past the last sample pair; else linear between the samples.
    float eval(float w) const override;

    float start;
    float end;
    uint64_t count;
    const float* samples;
};

// The colour-matching tables: 71 values each for 360 .. 710 nm at 5 nm.
namespace ColourMatching {
constexpr int kCount = 71;
constexpr float kStart = 360.0f;
constexpr float kStep = 5.0f;
extern const float x[kCount];
extern const float y[kCount];
extern const float z[kCount];
} // namespace ColourMatching

struct XYZ {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

// The three tables as regular spectra over [360, 710) nm (710 itself gives 0).
XYZ wavelengthToXYZ(float nanometres);

// n at wavelength w (micrometres) by Cauchy's two-term formula through the Abbe number V: n
// itself at the sodium line 0.5892 um.
float dispersedIOR(float micrometres, float n, float abbe);

} // namespace KUtils

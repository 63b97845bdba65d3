/*
 * Computes the shader noise functions from a lattice noise kept elsewhere. The lane kernels decode
 * a point from raw lanes and pick the plain or the timed form by the number of lanes. The timed
 * form blends two calls of the fractal sum, and the fractal sum adds octaves of the lattice noise.
 * The constant parameter record steers them all and is the one piece of shared state.
 */
#include "shader/glsl/glvm/noise.h"

#include "core/lattice_noise.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace glvm_detail {

namespace {

double latticeAt(const NoiseParameters& P, double x, double y, double z) {
    KUtils::NoiseParams params;
    params.frequency = P.latticeScale;
    return KUtils::latticeNoise3(KUtils::noiseTables(), params, x, y, z);
}

float noiseOf(const Lane* lanes, int n) {
    float p[3] = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < std::min(n, 3); ++i) {
        p[i] = std::bit_cast<float>(lanes[i]);
    }
    // Four or more lanes carry a time in lane 3; with fewer, the missing coordinates stay 0.
    const double v =
        n >= 4 ? timedNoise(p, std::bit_cast<float>(lanes[3])) : fractalNoise(p, true, 1.0);
    return float(v);
}

Lane* fill(Lane* d, int k, float v) {
    for (int i = 0; i < k; ++i) {
        d[i] = std::bit_cast<Lane>(v);
    }
    return d;
}

} // namespace

// Built on the first call, which the language makes safe between threads, and constant from then
// on.
const NoiseParameters& noiseParameters() {
    static const NoiseParameters params;
    return params;
}

double fractalNoise(const float point[3], bool normalise, double weight) {
    const NoiseParameters& P = noiseParameters();
    const float p[3] = {point[0] * P.inputScale, point[1] * P.inputScale, point[2] * P.inputScale};
    double r;
    // Mode 0 is a single lookup: octaves, normalise and weight play no part in it.
    if (P.mode == 0) {
        r = latticeAt(P, p[0], p[1], p[2]);
    } else {
        double sum = 0.0, weightSum = 0.0, f = 1.0, a = 1.0;
        const double step = 1.0 / double(P.amplitudeDivisor);
        for (int o = 0; o < P.octaves; ++o) {
            double v = latticeAt(P, p[0] * f, p[1] * f, p[2] * f);
            if (P.absolute) {
                v = std::abs(v);
            }
            if (P.mode == 1 || P.mode == 2 || P.mode == 3) {
                sum += v * a;
            }
            weightSum += weight * a;
            f = f * P.frequencyGain;
            // With the default record the amplitude stays 1 and the frequency runs 1, 2, 4, so
            // weightSum ends at 3 for a weight of 1.
            a = step * a * P.amplitudeGain;
        }
        if (normalise) {
            sum = sum / weightSum;
        }
        // absolute folds each octave before it is added; mode 2 folds just the finished sum.
        if (P.mode == 2 || P.absolute) {
            sum = std::abs(sum);
        }
        r = sum;
    }
    return (double(P.outputScale) * double(P.outputFactor)) * r;
}

double timedNoise(const float p[3], float t) {
    // floor by truncation, one less for a negative non-integer; kept a float, so any t is safe.
    float t0 = std::trunc(t);
    if (t < 0.0f && t0 != t) {
        t0 -= 1.0f;
    }
    const float u = t - t0;
    const float k[3] = {9.0f, 17.0f, 51.0f};
    float p0[3], p1[3];
    for (int i = 0; i < 3; ++i) {
        p0[i] = p[i] + t0 * k[i];
        // The upper point of one time interval is the lower point of the next, which keeps the
        // blend continuous across whole times.
        p1[i] = p[i] + (t0 + 1.0f) * k[i];
    }
    return fractalNoise(p0, true, 1.0) * (1.0 - u) + fractalNoise(p1, true, 1.0) * u;
}

float noise1Lanes(const Lane* p, int n) {
    return noiseOf(p, n);
}
// The value is complete before the first lane is written, so d may be the same lanes as p.
Lane* noise2Lanes(Lane* d, const Lane* p, int n) {
    return fill(d, 2, noiseOf(p, n));
}
Lane* noise3Lanes(Lane* d, const Lane* p, int n) {
    return fill(d, 3, noiseOf(p, n));
}
Lane* noise4Lanes(Lane* d, const Lane* p, int n) {
    return fill(d, 4, noiseOf(p, n));
}

} // namespace glvm_detail

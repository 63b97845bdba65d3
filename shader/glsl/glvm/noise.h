// The GLSL noise functions of the interpreter: fractal lattice noise with one constant
// parameter record, its time-blended form, and the noise1..noise4 lane kernels.
#pragma once

#include "shader/glsl/glvm/kernels.h"

#include <cstdint>

namespace glvm_detail {

struct NoiseParameters {
    float amplitudeDivisor = 1.0f; // the amplitude step per octave is 1 / this
    float amplitudeGain = 1.0f;
    float frequencyGain = 2.0f;
    float latticeScale = 1.0f; // the lattice noise's frequency
    float outputFactor = 1.0f;
    int32_t octaves = 3;
    int32_t mode = 1;
    float inputScale = 1.0f;
    float outputScale = 1.0f;
    int32_t absolute = 0;
};

// The record every noise kernel reads.
const NoiseParameters& noiseParameters();

// The fractal noise of point p (three floats) in double precision; with the constant record,
// the mean of the lattice noise at p, 2p and 4p.
double fractalNoise(const float p[3], bool normalise, double weight);
// The blend over time t of the fractal noise at p + t0 (9, 17, 51) and p + (t0 + 1) (9, 17,
// 51), t0 = floor(t).
double timedNoise(const float p[3], float t);

// The first n lanes of the point (at most three) into a zeroed point; for n of 4 or more lane
// 3 is the time. The one value goes to all K lanes of the destination; noise1 returns it.
float noise1Lanes(const Lane* p, int n);
Lane* noise2Lanes(Lane* d, const Lane* p, int n);
Lane* noise3Lanes(Lane* d, const Lane* p, int n);
Lane* noise4Lanes(Lane* d, const Lane* p, int n);

} // namespace glvm_detail

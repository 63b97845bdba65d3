// The lookup modifiers' free functions: the horizon test and the cellular noise of the flakes.
// (The zone choice, zone evaluation, paint, relief and flake lookup are model members.)
#pragma once

#include "materials/scanned/kvscan/scan_model.h"

#include <cstdint>

namespace KovaScan {

// Height marches are capped at this many steps (a grazing light would need hundreds of
// millions); a capped march walks the same path in equal steps.
inline constexpr int kMaxReliefSteps = 10000;

// The horizon test over the sixteen sector maps: 1 visible, 0 hidden, a soft edge of width d.
float horizonVisibility(const R2Field<uchar>* maps, float u, float v, const Vector& L, float c,
                        float d);

// Nearest-feature noise: the identifier of the feature point nearest to (x, y) × f (or p × f),
// left in state; cellNoise3D also gives the point divided by f.
uint32_t cellNoise2D(uint32_t& state, float x, float y, float f, uint32_t seed);
uint32_t cellNoise3D(uint32_t& state, const Vector& p, float f, uint32_t seed, Vector* out);

// The sum of n uniform numbers minus n / 2; the state advanced n steps.
float noiseSum(uint32_t& state, int n);

} // namespace KovaScan

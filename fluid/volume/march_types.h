// Records of one grid sample and of one ray march: what VolumeShader::sample answers, the
// grid-space ray and the per-ray march state.
#pragma once

#include "fluid/volume/volume_types.h"

#include <cstdint>

namespace TrnVolume {

class VolumeShader;

// One grid sample: the values of channel slots 0 to 6 (emission, diffuse, transparency and
// surface sources, then red, green, blue), the point after displacement and motion shift, and
// its texture coordinates.
struct SampleResult {
    float values[7] = {0, 0, 0, 0, 0, 0, 0};
    Vector point;
    Vector uvw;
};
static_assert(sizeof(SampleResult) == 13 * sizeof(float));

// The prepared displacement at a point: the vector to add (cells), the point the displacement
// map was evaluated at, the direction and the amount.
struct DisplacementSample {
    Vector vector;
    Vector point;
    Vector direction;
    float amount = 0.0f;
};
static_assert(sizeof(DisplacementSample) == 10 * sizeof(float));

// A ray in grid space (cells along each axis), four groups of four floats. Lane 3 of the first
// three groups is unused; the inverse direction is clamped to +-1e18.
struct GridRay {
    float origin[4] = {0, 0, 0, 0};
    float dir[4] = {0, 0, 0, 0};
    float invDir[4] = {0, 0, 0, 0};
    uint32_t signMask = 0; // bit i: inverse direction component i is negative
    float tmin = 0.0f;
    float tmax = 0.0f;
    uint32_t unused = 0;

    // A ray from origin along dir over [tmin, tmax], with the inverse direction and signs.
    static GridRay make(const Vector& origin, const Vector& dir, float tmin, float tmax);
    Vector at(float t) const {
        return {origin[0] + t * dir[0], origin[1] + t * dir[1], origin[2] + t * dir[2]};
    }
};
static_assert(sizeof(GridRay) == 64);

// Bits of MarchState::flags.
constexpr uint32_t kMarchEnd = 0x1;         // the last step was clamped to tEnd
constexpr uint32_t kMarchShading = 0x2;     // the ray needs colour
constexpr uint32_t kMarchOpacityOnly = 0x8; // no shading of the stop sample

// The per-ray march record. ray.tmin is the current distance t, ray.tmax the end distance tEnd.
struct MarchState {
    uint32_t flags = 0;
    const VolumeShader* shader = nullptr;
    float dirLength = 0.0f;
    float invDirLength = 0.0f;
    float emission[4] = {0, 0, 0, 0};
    float opacity[4] = {0, 0, 0, 0};
    GridRay ray;
    // From here through hitCounter: the twelve words initMarchState clears on request.
    float stopThreshold = 0.0f;
    float transmittance[3] = {1, 1, 1};
    float samplePoint[3] = {0, 0, 0};
    float stepLength = 0.0f;
    float ownOpacityUsed = 0.0f;
    float invOpacity = 0.0f;
    float time = 0.0f;
    int32_t hitCounter = 0;
    MarchState* next = nullptr;
    float unitLengthScale = 1.0f;
    uint32_t isoFlags = 0;
    float hitNormal[3] = {0, 0, 0};
};

} // namespace TrnVolume

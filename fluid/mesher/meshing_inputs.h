// What the grid object prepares for the mesher: the meshing grid (one float per cell of the
// chosen channel) and the liquid particles that take part in smoothing, with the particle
// cell bins they are sorted into.
#pragma once

#include "fluid/mesher/mesher_params.h"
#include "fluid/util/trn_array.h"
#include "fluid/util/trn_string.h"

#include <cstdint>

class TorvaneFrameData;

struct LiquidParticles {
    const float* positions = nullptr; // 3 floats a particle, borrowed from the frame
    float offset = 0.5f;
    int32_t count = 0;
};

// Particles sorted into grid cells: a head index per cell (-1 empty), a next index per
// particle (-1 end) and optionally a count per cell.
struct ParticleCellBins {
    int32_t resolution[3] = {0, 0, 0};
    TRNUtils::TrnArray<int32_t, int64_t> head; // exchanged atomically by the insertion jobs
    TRNUtils::TrnArray<int32_t, int64_t> next;
    TRNUtils::TrnArray<int32_t, int64_t> counts;
};

// Sets the resolution, every head and next index to -1 and, withCounts, the counts to 0.
// False when an array cannot be had (it is then empty).
bool resetCellBins(ParticleCellBins& bins, const int32_t resolution[3], int32_t particleCount,
                   bool withCounts);

// Result of buildMeshingMask.
enum MeshingMaskResult : int {
    kMaskFailed = 0,
    kMaskDone = 1,
    kMaskDoneWithVelocity = 2,
    kMaskTextureChannel = 3, // the surface channel is the texture map: the caller's
};

// Fills out with the meshing grid of params (gridResolution cells, x fastest): a flat water
// body by the third grid axis for a pure ocean, else the frame's surface channel when its size
// matches. wantVelocity also loads channels 4 to 6.
int buildMeshingMask(const MesherParams& params, TorvaneFrameData* frame, bool wantVelocity,
                     TRNUtils::TrnArray<float, int64_t>& out);

// The frame's "Liquid" particles for smoothing, or null; message gets the warning for a system
// that declares particles but has no positions.
LiquidParticles* findLiquidSmoothingParticles(LiquidParticles& out, TorvaneFrameData* frame,
                                              bool enabled, int passes, float offset,
                                              TRNUtils::TrnString& message);

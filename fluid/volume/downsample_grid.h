// Grid downsampling: a per-cell quantity of the full grid (emitted colour, or the logarithm of
// the transparency) splatted into a coarser grid with trilinear weights, on worker jobs.
#pragma once

#include "fluid/util/trn_parallel.h"
#include "fluid/volume/volume_shader.h"

namespace KUtils {
class ProgressCallback;
}

namespace TrnVolume {

class MTDownsampleGrid : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTDownsampleGrid"; }

    const VolumeShader* shader = nullptr;
    Color* colorTarget = nullptr;  // mode 0
    float* scalarTarget = nullptr; // mode 2
    int sourceSize[3] = {0, 0, 0};
    GridTM cellToCutter;
    int targetSize[3] = {0, 0, 0};
    float positionScale = 1.0f; // 1 / reduction factor
    float valueWeight = 1.0f;   // 1 / full cells per target cell
    float threshold = 0.0f;     // mode 0
    float multiplier = 1.0f;    // mode 0
};

// The jobs of a downsampling into a target tz slices deep: each slab at least about three
// target slices thick, so the two-phase schedule keeps simultaneous splats apart.
int downsampleJobCount(int threads, int tz);

// Splats the shader's per-cell quantity into target (zeros on entry): mode 0 the emitted colour
// (Color target), mode 2 the log transparency (float target). False only when the progress
// object reports an abort.
bool downsampleGrid(const VolumeShader* shader, int mode, void* target, const GridTM& cellToCutter,
                    const int targetSize[3], const int sourceSize[3], float factor,
                    float cellsPerTarget, float threshold, float multiplier, int threads,
                    KUtils::ProgressCallback* progress);

} // namespace TrnVolume

// The motion-blur preparation: every cell's velocity traced along its path through the shutter
// and splatted into the cells it crosses, normalised, then smoothed by a separable bell kernel.
#pragma once

#include "fluid/util/trn_parallel.h"
#include "fluid/volume/volume_shader.h"

#include <vector>

namespace TrnVolume {

class MTSplatVelPaths : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTSplatVelPaths"; }

    const VolumeShader* shader = nullptr;
    float start = 0.0f; // frames relative to the render time
    float end = 0.0f;
    Vector* elements = nullptr;
    float* weights = nullptr;
    std::atomic<int64_t> nonFinite{0}; // cells whose velocity was not finite
};

class MTGaussBlurVelAxis : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTGaussBlurVelAxis"; }

    const VolumeShader* shader = nullptr;
    int axis = 0;
    int secondAxis = 1;
    int thirdAxis = 2;
    int radius = 0;
    const float* kernel = nullptr; // 2 r + 1 weights
    Vector* elements = nullptr;
};

// The 2r + 1 weights of the blur: the sum of r box convolutions, divided by 3 r^2.
std::vector<float> motionBlurKernel(int r);

} // namespace TrnVolume

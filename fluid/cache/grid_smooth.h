// Grid smoothing of a loaded frame's channel: a position-seeded multiplicative noise, then passes
// of a 3x3x3 smoothing limited to cells where the channel changes steeply (a Sobel gradient
// magnitude at or above a threshold that grows by 1.2 each pass). Boundary cells are never
// smoothed. Importer-held channels go through the importer's voxel entries.
#pragma once

#include "fluid/cache/channel_slot.h"
#include "fluid/util/trn_array.h"
#include "fluid/util/trn_parallel.h"

#include <cstdint>

// The noise factor of a cell, seeded by its object-space position: the same cell of the same
// frame gets the same factor on every load.
struct SmoothingAddNoiseFunc {
    float amount = 0.0f;
    float transform[12] = {}; // cell index to object space: x, y, z axis images, translation
    float factor(int32_t x, int32_t y, int32_t z) const;
    float operator()(float v, int32_t x, int32_t y, int32_t z) const { return v * factor(x, y, z); }
};

// The noise over every cell of a channel as a pass of jobs: job j takes the z slices j, j + k,
// ... of a dense channel, or the importer's voxel iterator j of an importer-held grid.
template <class T>
struct GridChannelProxy {
    template <class Func>
    class ParallelIter : public TRNUtils::TrnParallel {
    public:
        void work(TRNUtils::Job& job) override;
        const char* getName() override { return "SmoothingAddNoiseFunc"; }

        const Func* function = nullptr;
        ChannelSlot* channel = nullptr;
    };
};

// The smoothing of one channel as passes of jobs: mode 0 the gradient magnitude (job j the z
// slices j + 1, j + 1 + k, ...), mode 1 a smoothing pass over contiguous slice ranges, each job
// writing its selected cells' values at its own place in `smoothed`.
class MTSmooth : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTSmooth"; }

    using TrnParallel::run;
    // The whole smoothing of one channel; the channel's value range is unset afterwards. A pass
    // whose arrays cannot be had is skipped (the allocator logs it); a stopped pass writes
    // nothing back, so the channel stays as the last whole pass left it.
    void run(ChannelSlot* channel, const int32_t gridSize[3], const float transform[12],
             float threshold, float aux, float noiseAmount, int32_t passes);

    TRNUtils::TrnArray<float, int64_t> magnitude;
    ChannelSlot* channel = nullptr;
    int32_t gridSize[3] = {0, 0, 0};
    float transform[12] = {};
    float threshold = 0.0f;
    float aux = 0.0f;
    float noiseAmount = 0.0f;
    TRNUtils::TrnArray<float> smoothed;
    TRNUtils::TrnArray<int32_t> jobStart;

private:
    void gradientSlices(TRNUtils::Job& job);
    void smoothSlices(TRNUtils::Job& job);
};

// Grid-space to object-space of a frame's grid transform (the 3x3 part inverted through the
// adjugate, the translation mapped back); identity for a singular transform.
void inverseGridTransform(const float m[12], float out[12]);

// Grid smoothing of a loaded frame's channel: a position-seeded multiplicative noise, then passes
// of a 3x3x3 smoothing limited to cells where the channel changes steeply (a Sobel gradient
// magnitude at or above a threshold that grows by 1.2 each pass). Boundary cells are never
// smoothed. Importer-held channels go through the importer's voxel entries.
#pragma once

#include "fluid/cache/channel_slot.h"
#include "fluid/util/trn_array.h"

#include <cstdint>

// The noise factor of a cell, seeded by its object-space position: the same cell of the same
// frame gets the same factor on every load.
struct SmoothingAddNoiseFunc {
    float amount = 0.0f;
    float transform[12] = {}; // cell index to object space: x, y, z axis images, translation
    float factor(int32_t x, int32_t y, int32_t z) const;
    float operator()(float v, int32_t x, int32_t y, int32_t z) const { return v * factor(x, y, z); }
};

class MTSmooth {
public:
    // The whole smoothing of one channel; the channel's value range is unset afterwards.
    void run(ChannelSlot* channel, const int32_t gridSize[3], const float transform[12],
             float threshold, float aux, float noiseAmount, int32_t passes);

    TRNUtils::TrnArray<float, int64_t> magnitude;
    ChannelSlot* channel = nullptr;
    int32_t gridSize[3] = {0, 0, 0};
    float transform[12] = {};
    float threshold = 0.0f;
    float aux = 0.0f;
    float noiseAmount = 0.0f;
};

// Grid-space to object-space of a frame's grid transform (the 3x3 part inverted through the
// adjugate, the translation mapped back); identity for a singular transform.
void inverseGridTransform(const float m[12], float out[12]);

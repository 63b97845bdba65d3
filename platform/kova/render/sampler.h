// The core's sample values: getDMCParam(ctx, dim) in [0, 1) is a function of the context's
// pixel, sample index, ray depth, draw (sampleSequenceIndex), the dimension and the render seed
// only, so any number of threads renders the same image. Dimensions below 64 are Sobol' points
// over Joe and Kuo's direction numbers (the sample index is the point's index), Owen-scrambled
// per (pixel, depth, draw, dimension, seed); higher dimensions are hashed values.
#pragma once

#include <cstdint>

namespace KUtils {

class KovaContext;

class DMCSampler {
public:
    static constexpr int kSobolDimensions = 64;
    // The unscrambled Sobol' value of point index in dimension dim (< 64), as 32 bits.
    static uint32_t sobol(uint32_t index, int dim);
    // v Owen-scrambled under seed.
    static uint32_t scramble(uint32_t v, uint32_t seed);
    // The scrambled value for the key.
    static float value(int pixelX, int pixelY, uint32_t sampleIndex, int depth, int dim,
                       uint32_t seed, int sequence = 0);
    static float getDMCParam(const KovaContext& ctx, int dim);
    // out[i] = getDMCParam(ctx, first + i) for i < count (the key's common part mixed once).
    static void getDMCParams(const KovaContext& ctx, int first, int count, float* out);
};

} // namespace KUtils

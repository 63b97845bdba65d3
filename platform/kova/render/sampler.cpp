#include "platform/kova/render/sampler.h"

#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"

#include <array>

namespace KUtils {

namespace {

uint64_t mix(uint64_t v) {
    v ^= v >> 31;
    v *= 0x7fb5d329728ea185ull;
    v ^= v >> 27;
    v *= 0x81dadef4bc2dd44dull;
    v ^= v >> 33;
    return v;
}

// Joe and Kuo's primitive polynomials and initial direction numbers m_1 .. m_s
// (new-joe-kuo-6.21201, the table pbrt-v4 uses) for dimensions 1 .. 63: chosen so that the
// two-dimensional projections are as well distributed as possible.
struct InitialNumbers {
    uint32_t polynomial; // x^s + ... + 1 with its leading and constant bits
    uint32_t m[9];
};
constexpr InitialNumbers kJoeKuo[DMCSampler::kSobolDimensions - 1] = {
    {3, {1}},
    {7, {1, 3}},
    {11, {1, 3, 1}},
    {13, {1, 1, 1}},
    {19, {1, 1, 3, 3}},
    {25, {1, 3, 5, 13}},
    {37, {1, 1, 5, 5, 17}},
    {41, {1, 1, 5, 5, 5}},
    {47, {1, 1, 7, 11, 19}},
    {55, {1, 1, 5, 1, 1}},
    {59, {1, 1, 1, 3, 11}},
    {61, {1, 3, 5, 5, 31}},
    {67, {1, 3, 3, 9, 7, 49}},
    {91, {1, 1, 1, 15, 21, 21}},
    {97, {1, 3, 1, 13, 27, 49}},
    {103, {1, 1, 1, 15, 7, 5}},
    {109, {1, 3, 1, 15, 13, 25}},
    {115, {1, 1, 5, 5, 19, 61}},
    {131, {1, 3, 7, 11, 23, 15, 103}},
    {137, {1, 3, 7, 13, 13, 15, 69}},
    {143, {1, 1, 3, 13, 7, 35, 63}},
    {145, {1, 3, 5, 9, 1, 25, 53}},
    {157, {1, 3, 1, 13, 9, 35, 107}},
    {167, {1, 3, 1, 5, 27, 61, 31}},
    {171, {1, 1, 5, 11, 19, 41, 61}},
    {185, {1, 3, 5, 3, 3, 13, 69}},
    {191, {1, 1, 7, 13, 1, 19, 1}},
    {193, {1, 3, 7, 5, 13, 19, 59}},
    {203, {1, 1, 3, 9, 25, 29, 41}},
    {211, {1, 3, 5, 13, 23, 1, 55}},
    {213, {1, 3, 7, 3, 13, 59, 17}},
    {229, {1, 3, 1, 3, 5, 53, 69}},
    {239, {1, 1, 5, 5, 23, 33, 13}},
    {241, {1, 1, 7, 7, 1, 61, 123}},
    {247, {1, 1, 7, 9, 13, 61, 49}},
    {253, {1, 3, 3, 5, 3, 55, 33}},
    {285, {1, 3, 1, 15, 31, 13, 49, 245}},
    {299, {1, 3, 5, 15, 31, 59, 63, 97}},
    {301, {1, 3, 1, 11, 11, 11, 77, 249}},
    {333, {1, 3, 1, 11, 27, 43, 71, 9}},
    {351, {1, 1, 7, 15, 21, 11, 81, 45}},
    {355, {1, 3, 7, 3, 25, 31, 65, 79}},
    {357, {1, 3, 1, 1, 19, 11, 3, 205}},
    {361, {1, 1, 5, 9, 19, 21, 29, 157}},
    {369, {1, 3, 7, 11, 1, 33, 89, 185}},
    {391, {1, 3, 3, 3, 15, 9, 79, 71}},
    {397, {1, 3, 7, 11, 15, 39, 119, 27}},
    {425, {1, 1, 3, 1, 11, 31, 97, 225}},
    {451, {1, 1, 1, 3, 23, 43, 57, 177}},
    {463, {1, 3, 7, 7, 17, 17, 37, 71}},
    {487, {1, 3, 1, 5, 27, 63, 123, 213}},
    {501, {1, 1, 3, 5, 11, 43, 53, 133}},
    {529, {1, 3, 5, 5, 29, 17, 47, 173, 479}},
    {539, {1, 3, 3, 11, 3, 1, 109, 9, 69}},
    {545, {1, 1, 1, 5, 17, 39, 23, 5, 343}},
    {557, {1, 3, 1, 5, 25, 15, 31, 103, 499}},
    {563, {1, 1, 1, 11, 11, 17, 63, 105, 183}},
    {601, {1, 1, 5, 11, 9, 29, 97, 231, 363}},
    {607, {1, 1, 5, 15, 19, 45, 41, 7, 383}},
    {617, {1, 3, 7, 7, 31, 19, 83, 137, 221}},
    {623, {1, 1, 1, 3, 23, 15, 111, 223, 83}},
    {631, {1, 1, 5, 13, 31, 15, 55, 25, 161}},
    {637, {1, 1, 3, 13, 25, 47, 39, 87, 257}},
};

// Direction numbers: dimension 0 is the van der Corput sequence; dimension d >= 1 continues
// Joe and Kuo's initial numbers by Bratley and Fox's recurrence over its polynomial.
struct Directions {
    std::array<std::array<uint32_t, 32>, DMCSampler::kSobolDimensions> v{};
    Directions() {
        for (int k = 0; k < 32; ++k) {
            v[0][size_t(k)] = 1u << (31 - k);
        }
        for (int dim = 1; dim < DMCSampler::kSobolDimensions; ++dim) {
            const InitialNumbers& row = kJoeKuo[size_t(dim - 1)];
            const uint32_t poly = row.polynomial;
            const int degree = 31 - __builtin_clz(poly);
            std::array<uint32_t, 32> m{};
            for (int k = 0; k < degree; ++k) {
                m[size_t(k)] = row.m[k];
            }
            for (int k = degree; k < 32; ++k) {
                uint32_t value = m[size_t(k - degree)] ^ (m[size_t(k - degree)] << degree);
                for (int j = 1; j < degree; ++j) {
                    if ((poly >> (degree - j)) & 1u) {
                        value ^= m[size_t(k - j)] << j;
                    }
                }
                m[size_t(k)] = value;
            }
            for (int k = 0; k < 32; ++k) {
                v[size_t(dim)][size_t(k)] = m[size_t(k)] << (31 - k);
            }
        }
    }
};

const Directions& directions() {
    static const Directions d;
    return d;
}

uint32_t reverseBits(uint32_t v) {
    v = (v << 16) | (v >> 16);
    v = ((v & 0x00ff00ffu) << 8) | ((v & 0xff00ff00u) >> 8);
    v = ((v & 0x0f0f0f0fu) << 4) | ((v & 0xf0f0f0f0u) >> 4);
    v = ((v & 0x33333333u) << 2) | ((v & 0xccccccccu) >> 2);
    v = ((v & 0x55555555u) << 1) | ((v & 0xaaaaaaaau) >> 1);
    return v;
}

// Hash-based Owen scrambling (Laine and Karras, with Burley's constants, pbrt-v4's fast Owen
// scrambler): on the bit-reversed value, multiplications by even constants, an addition and an
// odd multiplication only carry towards higher bits, so each original bit is flipped by a
// function of the seed and the bits above it alone -- a nested uniform scramble, which keeps
// every stratum of the Sobol' points. A handful of operations where the bit-by-bit form takes a
// 64-bit hash per bit.
uint32_t owenScramble(uint32_t v, uint32_t seed) {
    v = reverseBits(v);
    v ^= v * 0x3d20adeau;
    v += seed;
    v *= (seed >> 16) | 1u;
    v ^= v * 0x05526c56u;
    v ^= v * 0x53a22864u;
    return reverseBits(v);
}

float toUnit(uint32_t v) {
    float f = float(v >> 8) * (1.0f / 16777216.0f);
    return f < 1.0f ? f : 0.99999994f;
}

} // namespace

uint32_t DMCSampler::scramble(uint32_t v, uint32_t seed) {
    return owenScramble(v, seed);
}

namespace {

uint32_t sobolOf(const Directions& d, uint32_t index, int dim) {
    const auto& v = d.v[size_t(dim)];
    uint32_t result = 0;
    for (int k = 0; index; ++k, index >>= 1) {
        if (index & 1u) {
            result ^= v[size_t(k)];
        }
    }
    return result;
}

} // namespace

uint32_t DMCSampler::sobol(uint32_t index, int dim) {
    return sobolOf(directions(), index, dim);
}

namespace {

// The key of (pixel, depth, dim, draw) under the render seed's mix, before the sample index
// enters. The draw is the context's sampleSequenceIndex: the draws of one traceForward share
// pixel, sample and depth, and without it would share every number but the one they are
// handed. Draw 0 (camera rays, the light step) leaves the key as it is.
uint64_t keyOf(int pixelX, int pixelY, int depth, int dim, int sequence, uint64_t seedMix) {
    const uint64_t draw = sequence ? mix(uint64_t(uint32_t(sequence)) * 0xd1b54a32d192ed03ull) : 0;
    return mix((uint64_t(uint32_t(pixelX)) << 32 | uint32_t(pixelY)) ^
               mix(uint64_t(uint32_t(depth)) << 32 | uint32_t(dim)) ^ seedMix ^ draw);
}

uint64_t seedMixOf(uint32_t seed) {
    return mix(uint64_t(seed) + 0x9e3779b97f4a7c15ull);
}

float valueOf(const Directions& d, int pixelX, int pixelY, uint32_t sampleIndex, int depth, int dim,
              int sequence, uint64_t seedMix) {
    const uint64_t key = keyOf(pixelX, pixelY, depth, dim, sequence, seedMix);
    if (dim < 0 || dim >= DMCSampler::kSobolDimensions) {
        return toUnit(uint32_t(mix(key ^ sampleIndex)));
    }
    return toUnit(owenScramble(sobolOf(d, sampleIndex, dim), uint32_t(key ^ (key >> 32))));
}

} // namespace

float DMCSampler::value(int pixelX, int pixelY, uint32_t sampleIndex, int depth, int dim,
                        uint32_t seed, int sequence) {
    return valueOf(directions(), pixelX, pixelY, sampleIndex, depth, dim, sequence,
                   seedMixOf(seed));
}

float DMCSampler::getDMCParam(const KovaContext& ctx, int dim) {
    uint32_t seed = ctx.renderer ? ctx.renderer->settings.seed : 0;
    return value(ctx.pixel[0], ctx.pixel[1], uint32_t(ctx.sampleIndex), ctx.rayDepth,
                 dim + ctx.dimensionBase, seed, ctx.sampleSequenceIndex);
}

void DMCSampler::getDMCParams(const KovaContext& ctx, int first, int count, float* out) {
    const uint64_t seedMix = seedMixOf(ctx.renderer ? ctx.renderer->settings.seed : 0);
    const Directions& d = directions();
    for (int i = 0; i < count; ++i) {
        out[i] = valueOf(d, ctx.pixel[0], ctx.pixel[1], uint32_t(ctx.sampleIndex), ctx.rayDepth,
                         first + i + ctx.dimensionBase, ctx.sampleSequenceIndex, seedMix);
    }
}

} // namespace KUtils

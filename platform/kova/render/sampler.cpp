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

// Direction numbers: dimension 0 is the van der Corput sequence; dimension d >= 1 takes the d-th
// primitive polynomial over GF(2) in increasing order, with initial m_k = 1 for every k (odd and
// below 2^k, which every Sobol' sequence needs). Dimensions 0 and 1 form a (0, 2)-sequence.
struct Directions {
    std::array<std::array<uint32_t, 32>, DMCSampler::kSobolDimensions> v{};
    Directions() {
        for (int k = 0; k < 32; ++k) {
            v[0][size_t(k)] = 1u << (31 - k);
        }
        int dim = 1;
        for (uint32_t poly = 3; dim < DMCSampler::kSobolDimensions; ++poly) {
            int degree = 31 - __builtin_clz(poly);
            if (!primitive(poly, degree)) {
                continue;
            }
            std::array<uint32_t, 32> m{};
            for (int k = 0; k < degree && k < 32; ++k) {
                m[size_t(k)] = 1;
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
            ++dim;
        }
    }
    // x^degree + ... + 1 is primitive when x has order exactly 2^degree - 1 modulo it.
    static bool primitive(uint32_t poly, int degree) {
        if (degree == 1) {
            return poly == 3; // x + 1
        }
        if (!(poly & 1u)) {
            return false;
        }
        auto mulmod = [&](uint64_t a, uint64_t b) {
            uint64_t r = 0;
            while (b) {
                if (b & 1) {
                    r ^= a;
                }
                b >>= 1;
                a <<= 1;
                if (a & (uint64_t(1) << degree)) {
                    a ^= poly;
                }
            }
            return r;
        };
        auto power = [&](uint64_t e) {
            uint64_t result = 1, base = 2;
            while (e) {
                if (e & 1) {
                    result = mulmod(result, base);
                }
                base = mulmod(base, base);
                e >>= 1;
            }
            return result;
        };
        uint64_t order = (uint64_t(1) << degree) - 1;
        if (power(order) != 1) {
            return false;
        }
        uint64_t rest = order;
        for (uint64_t p = 2; p * p <= rest; ++p) {
            if (rest % p == 0) {
                if (power(order / p) == 1) {
                    return false;
                }
                while (rest % p == 0) {
                    rest /= p;
                }
            }
        }
        return rest == 1 || power(order / rest) != 1;
    }
};

const Directions& directions() {
    static const Directions d;
    return d;
}

// Owen scrambling: every bit flipped by a hash of the seed and the bits above it. Only the 24
// bits toUnit keeps are scrambled: a flip depends on the bits above it alone, so the low eight
// (one hash each) could never change a value.
//
// The flips are one chain of dependent hashes, so two bits are settled a step: while bit b's
// hash runs, bit b + 1's runs for both values bit b may take, and the flip picks one. Selections
// are masks, not branches: a flip is a coin toss no predictor guesses.
constexpr int kScrambledBits = 24;

// N independent scrambles in one loop, so their chains overlap.
template <int N>
void owenScramble(uint32_t (&v)[N], const uint32_t (&seed)[N]) {
    for (int i = 0; i < N; ++i) {
        v[i] ^= (seed[i] & 1u) << 31;
    }
    int b = 1;
    for (; b + 1 < kScrambledBits; b += 2) {
        const uint32_t bit = 1u << (31 - b);
        for (int i = 0; i < N; ++i) {
            const uint32_t above = v[i] & (~0u << (32 - b));
            const uint32_t kept = above | (v[i] & bit);
            const uint32_t h = uint32_t(mix(above ^ seed[i]));
            const uint32_t ifKept = uint32_t(mix(kept ^ seed[i]));
            const uint32_t ifFlipped = uint32_t(mix((kept ^ bit) ^ seed[i]));
            const uint32_t flip = (h >> b) & 1u;
            const uint32_t next = ifKept ^ ((ifKept ^ ifFlipped) & (0u - flip));
            v[i] ^= flip << (31 - b);
            v[i] ^= ((next >> (b + 1)) & 1u) << (30 - b);
        }
    }
    for (; b < kScrambledBits; ++b) {
        for (int i = 0; i < N; ++i) {
            v[i] ^= ((uint32_t(mix((v[i] & (~0u << (32 - b))) ^ seed[i])) >> b) & 1u) << (31 - b);
        }
    }
}

uint32_t owenScramble(uint32_t v, uint32_t seed) {
    uint32_t one[1] = {v};
    const uint32_t seeds[1] = {seed};
    owenScramble(one, seeds);
    return one[0];
}

float toUnit(uint32_t v) {
    float f = float(v >> (32 - kScrambledBits)) * (1.0f / 16777216.0f);
    return f < 1.0f ? f : 0.99999994f;
}

} // namespace

uint32_t DMCSampler::scramble(uint32_t v, uint32_t seed) {
    return owenScramble(v, seed);
}

uint32_t DMCSampler::sobol(uint32_t index, int dim) {
    const auto& v = directions().v[size_t(dim)];
    uint32_t result = 0;
    for (int k = 0; index; ++k, index >>= 1) {
        if (index & 1u) {
            result ^= v[size_t(k)];
        }
    }
    return result;
}

namespace {

// The key of (pixel, depth, dim) under the render seed's mix, before the sample index enters.
uint64_t keyOf(int pixelX, int pixelY, int depth, int dim, uint64_t seedMix) {
    return mix((uint64_t(uint32_t(pixelX)) << 32 | uint32_t(pixelY)) ^
               mix(uint64_t(uint32_t(depth)) << 32 | uint32_t(dim)) ^ seedMix);
}

uint64_t seedMixOf(uint32_t seed) {
    return mix(uint64_t(seed) + 0x9e3779b97f4a7c15ull);
}

// The values of N consecutive dimensions from first, the Sobol' ones scrambled side by side.
template <int N>
void valuesOf(int pixelX, int pixelY, uint32_t sampleIndex, int depth, int first, uint32_t seed,
              float* out) {
    const uint64_t seedMix = seedMixOf(seed);
    uint32_t v[N], seeds[N];
    bool hashed[N];
    for (int i = 0; i < N; ++i) {
        const int dim = first + i;
        const uint64_t key = keyOf(pixelX, pixelY, depth, dim, seedMix);
        hashed[i] = dim < 0 || dim >= DMCSampler::kSobolDimensions;
        v[i] = hashed[i] ? uint32_t(mix(key ^ sampleIndex)) : DMCSampler::sobol(sampleIndex, dim);
        seeds[i] = uint32_t(key ^ (key >> 32));
    }
    uint32_t scrambled[N];
    for (int i = 0; i < N; ++i) {
        scrambled[i] = v[i];
    }
    owenScramble(scrambled, seeds);
    for (int i = 0; i < N; ++i) {
        out[i] = toUnit(hashed[i] ? v[i] : scrambled[i]);
    }
}

} // namespace

float DMCSampler::value(int pixelX, int pixelY, uint32_t sampleIndex, int depth, int dim,
                        uint32_t seed) {
    float out[1];
    valuesOf<1>(pixelX, pixelY, sampleIndex, depth, dim, seed, out);
    return out[0];
}

float DMCSampler::getDMCParam(const KovaContext& ctx, int dim) {
    uint32_t seed = ctx.renderer ? ctx.renderer->settings.seed : 0;
    return value(ctx.pixel[0], ctx.pixel[1], uint32_t(ctx.sampleIndex), ctx.rayDepth, dim, seed);
}

void DMCSampler::getDMCParams(const KovaContext& ctx, int first, int count, float* out) {
    const uint32_t seed = ctx.renderer ? ctx.renderer->settings.seed : 0;
    const uint32_t index = uint32_t(ctx.sampleIndex);
    const int x = ctx.pixel[0], y = ctx.pixel[1], depth = ctx.rayDepth;
    for (; count >= 3; count -= 3, first += 3, out += 3) {
        valuesOf<3>(x, y, index, depth, first, seed, out);
    }
    if (count == 2) {
        valuesOf<2>(x, y, index, depth, first, seed, out);
    } else if (count == 1) {
        valuesOf<1>(x, y, index, depth, first, seed, out);
    }
}

} // namespace KUtils

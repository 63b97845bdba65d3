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

// The key of (pixel, depth, dim) under the render seed's mix, before the sample index enters.
uint64_t keyOf(int pixelX, int pixelY, int depth, int dim, uint64_t seedMix) {
    return mix((uint64_t(uint32_t(pixelX)) << 32 | uint32_t(pixelY)) ^
               mix(uint64_t(uint32_t(depth)) << 32 | uint32_t(dim)) ^ seedMix);
}

uint64_t seedMixOf(uint32_t seed) {
    return mix(uint64_t(seed) + 0x9e3779b97f4a7c15ull);
}

float valueOf(const Directions& d, int pixelX, int pixelY, uint32_t sampleIndex, int depth, int dim,
              uint64_t seedMix) {
    const uint64_t key = keyOf(pixelX, pixelY, depth, dim, seedMix);
    if (dim < 0 || dim >= DMCSampler::kSobolDimensions) {
        return toUnit(uint32_t(mix(key ^ sampleIndex)));
    }
    return toUnit(owenScramble(sobolOf(d, sampleIndex, dim), uint32_t(key ^ (key >> 32))));
}

} // namespace

float DMCSampler::value(int pixelX, int pixelY, uint32_t sampleIndex, int depth, int dim,
                        uint32_t seed) {
    return valueOf(directions(), pixelX, pixelY, sampleIndex, depth, dim, seedMixOf(seed));
}

float DMCSampler::getDMCParam(const KovaContext& ctx, int dim) {
    uint32_t seed = ctx.renderer ? ctx.renderer->settings.seed : 0;
    return value(ctx.pixel[0], ctx.pixel[1], uint32_t(ctx.sampleIndex), ctx.rayDepth, dim, seed);
}

void DMCSampler::getDMCParams(const KovaContext& ctx, int first, int count, float* out) {
    const uint64_t seedMix = seedMixOf(ctx.renderer ? ctx.renderer->settings.seed : 0);
    const Directions& d = directions();
    for (int i = 0; i < count; ++i) {
        out[i] = valueOf(d, ctx.pixel[0], ctx.pixel[1], uint32_t(ctx.sampleIndex), ctx.rayDepth,
                         first + i, seedMix);
    }
}

} // namespace KUtils

#include "fluid/cache/trilinear.h"

#include "fluid/cache/vdb_access.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool takesPart(const ChannelSlot& s, const int32_t size[3], int64_t cells) {
    if (!s.present || !s.data) {
        return false;
    }
    const ChannelData& d = *s.data;
    if (d.size[0] != size[0] || d.size[1] != size[1] || d.size[2] != size[2]) {
        return false;
    }
    return d.external || d.values.count >= cells;
}

bool bit(uint32_t mask, int32_t i) {
    return (mask >> (uint32_t(i) & 31u)) & 1u;
}

// The eight corners as one base index and their offsets from it (0 along a clamped axis). The
// sampler runs once a point and its loads usually miss the cache; its work is kept in scalars
// so that no load waits on a store to the stack forwarded from pieces (which would stall each
// call until the previous call's loads have arrived, instead of overlapping them).
struct Corners {
    int32_t lower[3];
    int64_t base;
    int64_t offset[8];
    float w[8];

    void set(const int32_t size[3], int32_t x, int32_t y, int32_t z, float fx, float fy, float fz,
             int64_t dx, int64_t dy, int64_t dz) {
        lower[0] = x;
        lower[1] = y;
        lower[2] = z;
        base = (int64_t(z) * size[1] + y) * size[0] + x;
        const float gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;
        w[0] = gx * gy * gz;
        w[1] = fx * gy * gz;
        w[2] = gx * fy * gz;
        w[3] = fx * fy * gz;
        w[4] = gx * gy * fz;
        w[5] = fx * gy * fz;
        w[6] = gx * fy * fz;
        w[7] = fx * fy * fz;
        offset[0] = 0;
        offset[1] = dx;
        offset[2] = dy;
        offset[3] = dx + dy;
        offset[4] = dz;
        offset[5] = dx + dz;
        offset[6] = dy + dz;
        offset[7] = dx + dy + dz;
    }
};

float cornerSum(const ChannelData& d, const Corners& c, const float w[8]) {
    if (d.external) {
        return CacheIO::sumVDBcube2x2(d.gridHandle, d.gridId, c.lower, w);
    }
    const float* v = d.values.data + c.base;
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k) {
        sum += w[k] * v[c.offset[k]];
    }
    return sum;
}

// Axis a of a point outside the grid: clamped to the nodes (NaN to 0).
void clampAxis(float point, int32_t n, int64_t stride, int32_t& lower, float& f, int64_t& step) {
    // Written so that NaN clamps to 0.
    float p = point > 0.0f ? point : 0.0f;
    p = p < float(n - 1) ? p : float(n - 1);
    lower = int32_t(p);
    if (lower > n - 1) {
        lower = n - 1;
    }
    step = lower < n - 1 ? stride : 0;
    f = p - float(lower);
}

#if defined(__SSE2__)
// The importer's block sum with the weights of the vector path.
[[gnu::always_inline]] inline float externalBlockSum(const ChannelData& d, int32_t x, int32_t y,
                                                     int32_t z, __m128 wLow, __m128 wHigh) {
    float w[8];
    _mm_storeu_ps(w, wLow);
    _mm_storeu_ps(w + 4, wHigh);
    const int32_t corner[3] = {x, y, z};
    if (auto sum = CacheIO::vdbEntries().sumCube2x2) {
        return sum(d.gridHandle, d.gridId, corner, w);
    }
    return 0.0f;
}

[[gnu::noinline]] float externalSum(const ChannelData& d, int32_t x, int32_t y, int32_t z,
                                    __m128 wLow, __m128 wHigh) {
    return externalBlockSum(d, x, y, z, wLow, wHigh);
}

// The same, stored: the single-channel call ends in it, so that its caller needs no frame.
[[gnu::noinline]] void externalSumTo(float* value, const ChannelData& d, int32_t x, int32_t y,
                                     int32_t z, __m128 wLow, __m128 wHigh) {
    *value = externalBlockSum(d, x, y, z, wLow, wHigh);
}

// The cell of a point inside the grid and its corner weights, corners 0..3 in wLow and 4..7 in
// wHigh. Each weight is the same product as in the scalar code. False for a point that needs
// clamping: outside, on the last node of an axis, or NaN.
struct InsideCell {
    __m128 wLow, wHigh;
    int32_t x, y, z;
};

[[gnu::always_inline]] inline bool insideCell(const int32_t size3[3], const float point[3],
                                              InsideCell& c) {
    const __m128i size = _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(size3)), _mm_cvtsi32_si128(size3[2]));
    const __m128 limit = _mm_cvtepi32_ps(_mm_sub_epi32(size, _mm_set1_epi32(1)));
    const __m128 p = _mm_setr_ps(point[0], point[1], point[2], 0.0f);
    const __m128 in = _mm_and_ps(_mm_cmpge_ps(p, _mm_setzero_ps()), _mm_cmplt_ps(p, limit));
    if ((_mm_movemask_ps(in) & 7) != 7) {
        return false;
    }
    const __m128i lower = _mm_cvttps_epi32(p);
    const __m128 f = _mm_sub_ps(p, _mm_cvtepi32_ps(lower));
    const __m128 g = _mm_sub_ps(_mm_set1_ps(1.0f), f);
    const __m128 t = _mm_unpacklo_ps(g, f); // (1 - fx, fx, 1 - fy, fy)
    const __m128 wxy = _mm_mul_ps(_mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 0, 1, 0)),
                                  _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 2, 2)));
    c.wLow = _mm_mul_ps(wxy, _mm_shuffle_ps(g, g, _MM_SHUFFLE(2, 2, 2, 2)));
    c.wHigh = _mm_mul_ps(wxy, _mm_shuffle_ps(f, f, _MM_SHUFFLE(2, 2, 2, 2)));
    c.x = _mm_cvtsi128_si32(lower);
    c.y = _mm_cvtsi128_si32(_mm_shuffle_epi32(lower, _MM_SHUFFLE(1, 1, 1, 1)));
    c.z = _mm_cvtsi128_si32(_mm_shuffle_epi32(lower, _MM_SHUFFLE(2, 2, 2, 2)));
    return true;
}

// The corner sum of dense values from the cell's first corner v, the terms added in corner
// order as in the scalar code. Corners 0..3 lie in layer z, 4..7 in layer z + 1; x and x + 1
// are neighbours.
[[gnu::always_inline]] inline float denseSum(const float* v, int64_t row, int64_t layer,
                                             const InsideCell& c) {
    const auto pair = [](const float* at) { return reinterpret_cast<const __m64*>(at); };
    const __m128 low =
        _mm_mul_ps(c.wLow, _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pair(v)), pair(v + row)));
    const __m128 high =
        _mm_mul_ps(c.wHigh, _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pair(v + layer)),
                                         pair(v + layer + row)));
    __m128 sum = _mm_add_ss(_mm_setzero_ps(), low);
    sum = _mm_add_ss(sum, _mm_shuffle_ps(low, low, _MM_SHUFFLE(1, 1, 1, 1)));
    sum = _mm_add_ss(sum, _mm_movehl_ps(low, low));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(low, low, _MM_SHUFFLE(3, 3, 3, 3)));
    sum = _mm_add_ss(sum, high);
    sum = _mm_add_ss(sum, _mm_shuffle_ps(high, high, _MM_SHUFFLE(1, 1, 1, 1)));
    sum = _mm_add_ss(sum, _mm_movehl_ps(high, high));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(high, high, _MM_SHUFFLE(3, 3, 3, 3)));
    return _mm_cvtss_f32(sum);
}

// Plain values at a point inside the grid, the common call, in vector registers: the sampler
// runs once a point and its loads usually miss the cache, and the fewer instructions a call
// takes, the more calls' misses the processor overlaps. The values are the scalar code's to
// the bit. False (nothing written) for a point that needs clamping.
bool samplePlainInside(const ChannelSlot* slots, const ChannelData& first, const float point[3],
                       float* values, int32_t count, uint32_t plainMask) {
    InsideCell c;
    if (!insideCell(first.size, point, c)) {
        return false;
    }
    const int64_t row = first.size[0];
    const int64_t layer = row * first.size[1];
    const int64_t cells = layer * first.size[2];
    const int64_t base = (int64_t(c.z) * first.size[1] + c.y) * row + c.x;
    for (int32_t i = 0; i < count; ++i) {
        if (!bit(plainMask, i) || !takesPart(slots[i], first.size, cells)) {
            continue;
        }
        const ChannelData& d = *slots[i].data;
        values[i] = d.external ? externalSum(d, c.x, c.y, c.z, c.wLow, c.wHigh)
                               : denseSum(d.values.data + base, row, layer, c);
    }
    return true;
}

// One plain channel, the most frequent call (a renderer's lookup of one field): the same as
// samplePlainInside without the slot loop's bookkeeping, the only slot being the grid's own.
// Each way out is a return or a call in tail position, so that it needs no stack frame. False
// (nothing written) for a point that needs clamping.
[[gnu::always_inline]] inline bool samplePlainOne(const ChannelData& d, const float point[3],
                                                  float* value) {
    InsideCell c;
    if (!insideCell(d.size, point, c)) {
        return false;
    }
    const int64_t row = d.size[0];
    const int64_t layer = row * d.size[1];
    if (d.external) {
        externalSumTo(value, d, c.x, c.y, c.z, c.wLow, c.wHigh);
    } else if (d.values.count >= layer * d.size[2]) {
        *value =
            denseSum(d.values.data + ((int64_t(c.z) * d.size[1] + c.y) * row + c.x), row, layer, c);
    } // else too few values: the slot takes no part wherever the point is
    return true;
}
#endif

// Every other call: clamped points and density-weighted values. Kept out of line so that the
// common call does not pay for its stack frame.
[[gnu::noinline]] void sampleGeneral(const ChannelSlot* slots, const ChannelData* first,
                                     const float point[3], float* values, int32_t count,
                                     uint32_t plainMask, uint32_t weightedMask,
                                     int32_t weightSlot) {
    const int32_t size[3] = {first->size[0], first->size[1], first->size[2]};
    if (size[0] <= 0 || size[1] <= 0 || size[2] <= 0) {
        return;
    }
    const int64_t row = size[0];
    const int64_t layer = row * size[1];
    const int64_t cells = layer * size[2];
    const float px = point[0], py = point[1], pz = point[2];
    Corners c;
    if (px >= 0.0f && px < float(size[0] - 1) && py >= 0.0f && py < float(size[1] - 1) &&
        pz >= 0.0f && pz < float(size[2] - 1)) {
        const int32_t x = int32_t(px), y = int32_t(py), z = int32_t(pz);
        c.set(size, x, y, z, px - float(x), py - float(y), pz - float(z), 1, row, layer);
    } else {
        int32_t x, y, z;
        float fx, fy, fz;
        int64_t dx, dy, dz;
        clampAxis(px, size[0], 1, x, fx, dx);
        clampAxis(py, size[1], row, y, fy, dy);
        clampAxis(pz, size[2], layer, z, fz, dz);
        c.set(size, x, y, z, fx, fy, fz, dx, dy, dz);
    }
    for (int32_t i = 0; i < count; ++i) {
        if (bit(plainMask, i) && takesPart(slots[i], size, cells)) {
            values[i] = cornerSum(*slots[i].data, c, c.w);
        }
    }
    if (weightedMask == 0) {
        return;
    }
    const bool density =
        weightSlot >= 0 && weightSlot < count && takesPart(slots[weightSlot], size, cells);
    if (!density) {
        for (int32_t i = 0; i < count; ++i) {
            if (bit(weightedMask, i) && takesPart(slots[i], size, cells)) {
                values[i] = cornerSum(*slots[i].data, c, c.w);
            }
        }
        return;
    }
    const ChannelData& d = *slots[weightSlot].data;
    float weighted[8];
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k) {
        weighted[k] = c.w[k] * d.valueAt(c.base + c.offset[k]);
        sum += weighted[k];
    }
    if (sum > 1e-6f) {
        const float inverse = 1.0f / sum;
        for (int32_t i = 0; i < count; ++i) {
            if (bit(weightedMask, i) && takesPart(slots[i], size, cells)) {
                values[i] = cornerSum(*slots[i].data, c, weighted) * inverse;
            }
        }
    } else {
        for (int32_t i = 0; i < count; ++i) {
            if (bit(weightedMask, i)) {
                values[i] = 0.0f;
            }
        }
    }
}

// Any call but the single plain channel's.
[[gnu::noinline]] void sampleSeveral(const ChannelSlot* slots, const float point[3], float* values,
                                     int32_t count, uint32_t plainMask, uint32_t weightedMask,
                                     int32_t weightSlot) {
    const ChannelData* first = count > 0 && slots[0].present ? slots[0].data : nullptr;
    for (int32_t i = 1; i < count && !first; ++i) {
        if (slots[i].present) {
            first = slots[i].data;
        }
    }
    if (!first) {
        return;
    }
#if defined(__SSE2__)
    if (weightedMask == 0 && samplePlainInside(slots, *first, point, values, count, plainMask)) {
        return;
    }
#endif
    sampleGeneral(slots, first, point, values, count, plainMask, weightedMask, weightSlot);
}

} // namespace

void sampleChannelsTrilinear(const ChannelSlot* slots, const float point[3], float* values,
                             int32_t count, uint32_t plainMask, uint32_t weightedMask,
                             int32_t weightSlot) {
#if defined(__SSE2__)
    // Handled before anything else, so that the common call needs no stack frame.
    if (count == 1 && weightedMask == 0) {
        const ChannelData* d = slots[0].present ? slots[0].data : nullptr;
        if (d && (plainMask & 1u) && !samplePlainOne(*d, point, values)) {
            sampleGeneral(slots, d, point, values, 1, plainMask, 0u, weightSlot);
        }
        return;
    }
#endif
    sampleSeveral(slots, point, values, count, plainMask, weightedMask, weightSlot);
}

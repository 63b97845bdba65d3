// The row sampler's eight-lane loop. This file alone is compiled for AVX2 (see the folder's
// CMakeLists.txt) and runs only where wideRowsAvailable says so; it includes nothing but the
// plain records (see preview_rows.h). Every lane does the four-lane loop's operations in its
// order, with the same comparisons, so each cell is the same to the bit (no fused
// multiply-add: AVX2 alone does not have it).
#include "fluid/util/preview/preview_rows.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace TRNUtils::previewDetail {

#if defined(__AVX2__)

extern const bool kWideRowsBuilt = true;

namespace {

template <bool kUnitStep>
__m256 loadEight(const float* v, int64_t at, int32_t step) {
    if (kUnitStep) {
        return _mm256_loadu_ps(v + at);
    }
    return _mm256_setr_ps(v[at], v[at + step], v[at + 2 * step], v[at + 3 * step], v[at + 4 * step],
                          v[at + 5 * step], v[at + 6 * step], v[at + 7 * step]);
}

__m256 lanes(const PreviewLanes& l) {
    return _mm256_broadcast_ss(l.v);
}

// v >= min and v <= max (NaN anywhere: false).
__m256 accepts(const RowRange& r, __m256 v) {
    return _mm256_and_ps(_mm256_cmp_ps(v, lanes(r.lo), _CMP_GE_OQ),
                         _mm256_cmp_ps(v, lanes(r.hi), _CMP_LE_OQ));
}

// The blend added where mask is set (+0 elsewhere).
void blend(const RowRange& r, __m256 colour[3], __m256 v, __m256 mask) {
    if (r.single) {
        for (int i = 0; i < 3; ++i) {
            colour[i] = _mm256_add_ps(colour[i], _mm256_and_ps(mask, lanes(r.low[i])));
        }
        return;
    }
    const __m256 a = _mm256_mul_ps(_mm256_sub_ps(lanes(r.hi), v), lanes(r.w));
    const __m256 b = _mm256_mul_ps(_mm256_sub_ps(v, lanes(r.lo)), lanes(r.w));
    const auto term = [&](int i) {
        return _mm256_and_ps(mask, _mm256_add_ps(_mm256_mul_ps(lanes(r.low[i]), a),
                                                 _mm256_mul_ps(lanes(r.high[i]), b)));
    };
    const __m256 t0 = term(0);
    const __m256 t1 = r.same[1] == 0 ? t0 : term(1);
    const __m256 t2 = r.same[2] == 0 ? t0 : (r.same[2] == 1 ? t1 : term(2));
    colour[0] = _mm256_add_ps(colour[0], t0);
    colour[1] = _mm256_add_ps(colour[1], t1);
    colour[2] = _mm256_add_ps(colour[2], t2);
}

// The black-body colours of eight entries (each 150..9999): one 16-byte load an entry from a
// word before it, transposed four at a time.
void blackBodyEight(const float* table, __m256i entry, __m256 rgb[3]) {
    const __m256i at = _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(entry, entry), entry),
                                        _mm256_set1_epi32(1));
    alignas(32) int32_t e[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(e), at);
    __m128 half[2][3];
    for (int h = 0; h < 2; ++h) {
        const __m128 q0 = _mm_loadu_ps(table + e[4 * h]);
        const __m128 q1 = _mm_loadu_ps(table + e[4 * h + 1]);
        const __m128 q2 = _mm_loadu_ps(table + e[4 * h + 2]);
        const __m128 q3 = _mm_loadu_ps(table + e[4 * h + 3]);
        const __m128 t0 = _mm_unpacklo_ps(q0, q1);
        const __m128 t1 = _mm_unpacklo_ps(q2, q3);
        const __m128 t2 = _mm_unpackhi_ps(q0, q1);
        const __m128 t3 = _mm_unpackhi_ps(q2, q3);
        half[h][0] = _mm_movehl_ps(t1, t0);
        half[h][1] = _mm_movelh_ps(t2, t3);
        half[h][2] = _mm_movehl_ps(t3, t2);
    }
    for (int c = 0; c < 3; ++c) {
        rgb[c] = _mm256_insertf128_ps(_mm256_castps128_ps256(half[0][c]), half[1][c], 1);
    }
}

template <bool kUnitStep>
int32_t eights(const RowConstants& k, int64_t first, int32_t step, int32_t n,
               const RowArrays& out) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_castsi256_ps(_mm256_set1_epi32(1));
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const int64_t at = first + int64_t(i) * step;
        __m256 colour[3] = {zero, zero, zero};
        __m256 vector[3] = {zero, zero, zero};
        __m256 line = zero;
        __m256i count = _mm256_setzero_si256();
        if (k.temperature) {
            const __m256 t = loadEight<kUnitStep>(k.temperatures, at, step);
            const __m256 m = accepts(k.temperatureRange, t);
            if (k.blackBody) {
                __m256 e = _mm256_add_ps(t, _mm256_set1_ps(0.5f));
                e = _mm256_min_ps(_mm256_max_ps(e, _mm256_set1_ps(150.0f)),
                                  _mm256_set1_ps(9999.0f));
                __m256 rgb[3];
                blackBodyEight(k.table, _mm256_cvttps_epi32(e), rgb);
                for (int c = 0; c < 3; ++c) {
                    colour[c] = _mm256_add_ps(colour[c], _mm256_and_ps(m, rgb[c]));
                }
            } else {
                blend(k.temperatureRange, colour, t, m);
            }
            count = _mm256_sub_epi32(count, _mm256_castps_si256(m));
        }
        for (int b = 0; b < k.blendedCount; ++b) {
            const __m256 v = loadEight<kUnitStep>(k.blended[b], at, step);
            const __m256 m = accepts(k.blendedRange[b], v);
            blend(k.blendedRange[b], colour, v, m);
            count = _mm256_sub_epi32(count, _mm256_castps_si256(m));
        }
        if (k.velocity) {
            const __m256 vx = loadEight<kUnitStep>(k.velocities[0], at, step);
            const __m256 vy = loadEight<kUnitStep>(k.velocities[1], at, step);
            const __m256 vz = loadEight<kUnitStep>(k.velocities[2], at, step);
            const __m256 speed = _mm256_sqrt_ps(
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vx, vx), _mm256_mul_ps(vy, vy)),
                              _mm256_mul_ps(vz, vz)));
            const __m256 m = accepts(k.velocityRange, speed);
            line = _mm256_and_ps(m, one);
            const __m256 scaled = _mm256_and_ps(m, _mm256_cmp_ps(speed, zero, _CMP_GT_OQ));
            const __m256 scale = lanes(k.velocityScale);
            vector[0] = _mm256_and_ps(scaled, _mm256_mul_ps(vx, scale));
            vector[1] = _mm256_and_ps(scaled, _mm256_mul_ps(vy, scale));
            vector[2] = _mm256_and_ps(scaled, _mm256_mul_ps(vz, scale));
            blend(k.velocityRange, colour, speed, m);
            count = _mm256_sub_epi32(count, _mm256_castps_si256(m));
        }
        for (int c = 0; c < 3; ++c) {
            _mm256_storeu_ps(out.colour[c] + i, colour[c]);
            _mm256_storeu_ps(out.vector[c] + i, vector[c]);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.count + i), count);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.isLine + i), _mm256_castps_si256(line));
    }
    return i;
}

} // namespace

int32_t depictEightsWide(const RowConstants& k, int64_t first, int32_t step, int32_t n,
                         const RowArrays& out) {
    return step == 1 ? eights<true>(k, first, step, n, out) : eights<false>(k, first, step, n, out);
}

#else

extern const bool kWideRowsBuilt = false;

int32_t depictEightsWide(const RowConstants&, int64_t, int32_t, int32_t, const RowArrays&) {
    return 0;
}

#endif

} // namespace TRNUtils::previewDetail

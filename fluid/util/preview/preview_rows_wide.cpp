// The row sampler's eight-lane loop. This file alone is compiled for AVX2 (see the folder's
// CMakeLists.txt) and runs only where wideRowsAvailable says so; it includes nothing but the
// plain records and the loop template (see preview_rows.h). Its operations are the four-lane
// loop's, with the same comparisons, so each cell is the same to the bit (no fused
// multiply-add: AVX2 alone does not have it).
#include "fluid/util/preview/preview_rows.h"

#if defined(__AVX2__)
#include "fluid/util/preview/preview_rows_loop.h"

#include <immintrin.h>
#endif

namespace TRNUtils::previewDetail {

#if defined(__AVX2__)

extern const bool kWideRowsBuilt = true;

namespace {

struct EightLanes {
    using F = __m256;
    using I = __m256i;
    static constexpr int32_t kLanes = 8;

    template <bool kUnitStep>
    static F load(const float* v, int64_t at, int32_t step) {
        if (kUnitStep) {
            return _mm256_loadu_ps(v + at);
        }
        return _mm256_setr_ps(v[at], v[at + step], v[at + 2 * step], v[at + 3 * step],
                              v[at + 4 * step], v[at + 5 * step], v[at + 6 * step],
                              v[at + 7 * step]);
    }
    static F set1(float x) { return _mm256_set1_ps(x); }
    static F zero() { return _mm256_setzero_ps(); }
    static F one() { return _mm256_castsi256_ps(_mm256_set1_epi32(1)); }
    static F lanes(const PreviewLanes& l) { return _mm256_broadcast_ss(l.v); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F bitAnd(F a, F b) { return _mm256_and_ps(a, b); }
    static F ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static F le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static F gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    static F min(F a, F b) { return _mm256_min_ps(a, b); }
    static F max(F a, F b) { return _mm256_max_ps(a, b); }
    static I truncate(F a) { return _mm256_cvttps_epi32(a); }
    static I bits(F a) { return _mm256_castps_si256(a); }
    static I zeroInt() { return _mm256_setzero_si256(); }
    static I subInt(I a, I b) { return _mm256_sub_epi32(a, b); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static void storeInt(int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

    static void blackBody(const float* table, I entry, F rgb[3]) {
        alignas(32) int32_t at[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                           _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(entry, entry), entry),
                                            _mm256_set1_epi32(1)));
        __m128 low[3], high[3];
        blackBodyFour(table, at, low);
        blackBodyFour(table, at + 4, high);
        for (int c = 0; c < 3; ++c) {
            rgb[c] = _mm256_insertf128_ps(_mm256_castps128_ps256(low[c]), high[c], 1);
        }
    }
};

} // namespace

int32_t depictEightsWide(const RowConstants& k, int64_t first, int32_t step, int32_t n,
                         const RowArrays& out) {
    return depictRow<EightLanes>(k, first, 0, step, n, out);
}

#else

extern const bool kWideRowsBuilt = false;

int32_t depictEightsWide(const RowConstants&, int64_t, int32_t, int32_t, const RowArrays&) {
    return 0;
}

#endif

} // namespace TRNUtils::previewDetail

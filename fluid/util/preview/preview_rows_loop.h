// The row sampler's vector loop, one template over the vector operations V for the four-lane
// file (the reader) and the eight-lane one (AVX2). Everything here has internal linkage, so
// that each includer compiles its own copy for its own instruction set and no copy serves the
// other. Every lane does the scalar depiction's operations in its order, so each cell is the
// scalar depiction's to the bit (the row tests compare them).
//
// V provides: F and I (float and int32 lanes), kLanes, load<unit step>(values, index, step),
// set1, zero, lanes(PreviewLanes), add, sub, mul, bitAnd, ge, le, gt (ordered: false for NaN),
// sqrt, min and max (the second operand for NaN, as minps and maxps), truncate, bits (F as I),
// subInt, zeroInt, blackBody(table, entries, rgb[3]), store and storeInt (unaligned).
#pragma once

#include "fluid/util/preview/preview_rows.h"

#include <emmintrin.h>

namespace TRNUtils::previewDetail {
namespace {

// Four black-body colours, one vector a component, from the table's words at (3 entry - 1):
// each entry (150..9999) read as one 16-byte load starting a word before it (entry 149's
// blue: always inside the table), the four loads transposed.
void blackBodyFour(const float* table, const int32_t at[4], __m128 rgb[3]) {
    const __m128 q0 = _mm_loadu_ps(table + at[0]);
    const __m128 q1 = _mm_loadu_ps(table + at[1]);
    const __m128 q2 = _mm_loadu_ps(table + at[2]);
    const __m128 q3 = _mm_loadu_ps(table + at[3]);
    const __m128 t0 = _mm_unpacklo_ps(q0, q1); // blue of the entry before, red
    const __m128 t1 = _mm_unpacklo_ps(q2, q3);
    const __m128 t2 = _mm_unpackhi_ps(q0, q1); // green, blue
    const __m128 t3 = _mm_unpackhi_ps(q2, q3);
    rgb[0] = _mm_movehl_ps(t1, t0);
    rgb[1] = _mm_movelh_ps(t2, t3);
    rgb[2] = _mm_movehl_ps(t3, t2);
}

// inRange: v >= min and v <= max.
template <class V>
typename V::F accepts(const RowRange& r, typename V::F v) {
    return V::bitAnd(V::ge(v, V::lanes(r.lo)), V::le(v, V::lanes(r.hi)));
}

// blend() added where mask is set (+0 elsewhere, which leaves a sum as it is: a sum that
// starts at +0 never becomes -0).
template <class V>
void blend(const RowRange& r, typename V::F colour[3], typename V::F v, typename V::F mask) {
    using F = typename V::F;
    if (r.single) {
        for (int i = 0; i < 3; ++i) {
            colour[i] = V::add(colour[i], V::bitAnd(mask, V::lanes(r.low[i])));
        }
        return;
    }
    const F a = V::mul(V::sub(V::lanes(r.hi), v), V::lanes(r.w));
    const F b = V::mul(V::sub(v, V::lanes(r.lo)), V::lanes(r.w));
    const auto term = [&](int i) {
        return V::bitAnd(mask,
                         V::add(V::mul(V::lanes(r.low[i]), a), V::mul(V::lanes(r.high[i]), b)));
    };
    const F t0 = term(0);
    const F t1 = r.same[1] == 0 ? t0 : term(1);
    const F t2 = r.same[2] == 0 ? t0 : (r.same[2] == 1 ? t1 : term(2));
    colour[0] = V::add(colour[0], t0);
    colour[1] = V::add(colour[1], t1);
    colour[2] = V::add(colour[2], t2);
}

// Cells i0, i0 + kLanes, ... while kLanes remain of n; answers where it stopped.
template <class V, bool kUnitStep>
int32_t depictLanes(const RowConstants& k, int64_t first, int32_t i0, int32_t step, int32_t n,
                    const RowArrays& out) {
    using F = typename V::F;
    using I = typename V::I;
    const F zero = V::zero();
    const F one = V::one();
    int32_t i = i0;
    for (; i + V::kLanes <= n; i += V::kLanes) {
        const int64_t at = first + int64_t(i) * step;
        F colour[3] = {zero, zero, zero};
        F vector[3] = {zero, zero, zero};
        F line = zero;
        I count = V::zeroInt();
        if (k.temperature) {
            const F t = V::template load<kUnitStep>(k.temperatures, at, step);
            const F m = accepts<V>(k.temperatureRange, t);
            if (k.blackBody) {
                // clamp(floor(t + 0.5), 150, 9999) = floor(clamp(t + 0.5, 150, 9999)), and a
                // clamped value is positive, so truncation floors it. A NaN lane clamps to an
                // entry of the table as well, and lanes outside the range add nothing.
                F e = V::add(t, V::set1(0.5f));
                e = V::min(V::max(e, V::set1(150.0f)), V::set1(9999.0f));
                F rgb[3];
                V::blackBody(k.table, V::truncate(e), rgb);
                for (int c = 0; c < 3; ++c) {
                    colour[c] = V::add(colour[c], V::bitAnd(m, rgb[c]));
                }
            } else {
                blend<V>(k.temperatureRange, colour, t, m);
            }
            count = V::subInt(count, V::bits(m));
        }
        for (int b = 0; b < k.blendedCount; ++b) {
            const F v = V::template load<kUnitStep>(k.blended[b], at, step);
            const F m = accepts<V>(k.blendedRange[b], v);
            blend<V>(k.blendedRange[b], colour, v, m);
            count = V::subInt(count, V::bits(m));
        }
        if (k.velocity) {
            const F vx = V::template load<kUnitStep>(k.velocities[0], at, step);
            const F vy = V::template load<kUnitStep>(k.velocities[1], at, step);
            const F vz = V::template load<kUnitStep>(k.velocities[2], at, step);
            const F speed = V::sqrt(V::add(V::add(V::mul(vx, vx), V::mul(vy, vy)), V::mul(vz, vz)));
            const F m = accepts<V>(k.velocityRange, speed);
            line = V::bitAnd(m, one);
            const F scaled = V::bitAnd(m, V::gt(speed, zero));
            const F scale = V::lanes(k.velocityScale);
            vector[0] = V::bitAnd(scaled, V::mul(vx, scale));
            vector[1] = V::bitAnd(scaled, V::mul(vy, scale));
            vector[2] = V::bitAnd(scaled, V::mul(vz, scale));
            blend<V>(k.velocityRange, colour, speed, m);
            count = V::subInt(count, V::bits(m));
        }
        for (int c = 0; c < 3; ++c) {
            V::store(out.colour[c] + i, colour[c]);
            V::store(out.vector[c] + i, vector[c]);
        }
        V::storeInt(out.count + i, count);
        V::storeInt(out.isLine + i, V::bits(line));
    }
    return i;
}

// The loop for a unit step and for any step, so that no load asks which.
template <class V>
int32_t depictRow(const RowConstants& k, int64_t first, int32_t i0, int32_t step, int32_t n,
                  const RowArrays& out) {
    return step == 1 ? depictLanes<V, true>(k, first, i0, step, n, out)
                     : depictLanes<V, false>(k, first, i0, step, n, out);
}

} // namespace
} // namespace TRNUtils::previewDetail

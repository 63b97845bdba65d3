/*
 * Evaluates the hair lobes around a fibre and builds the tables that normalise and sample them.
 * Each table pairs a cumulative distribution over the sine along the fibre, filled once up front,
 * with a cache of sphere integrals, filled cell by cell on first use. evalHairLobes computes the
 * lobes together and divides them by cached integrals; hairTableSample and hairTablePdf read the
 * distributions through the same choice of rows, so their densities agree. Render threads share
 * the caches and access the cells through relaxed atomics. Outgoing directions are directions of
 * travel, so the code negates their sines.
 */
#include "shader/bsdf/hair_tables.h"

#include "core/fast_math.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KUtils {

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kHalfPi = 1.57079632679489661923f;
constexpr float kInvSqrt2Pi = 0.398942280401432677940f;
// As a cosine to the tangent this is an angle of about 1.4e-3 rad. Closer than that, the
// projections across the fibre are too short to give an azimuth.
constexpr float kTangentCut = 0.999999f;
// sphereNorm has the reciprocal of this count written out as 0.0001, so the two must change
// together.
constexpr int kNormSamples = 10000;

// floor(t) clamped to 0 .. n - 1; NaN gives 0. For t > 0 truncation is the floor (and needs no
// library call).
inline int cellFloor(float t, int n) {
    if (!(t > 0.0f) || n < 2) {
        return 0;
    }
    // The upper limit is tested before the conversion, because turning a float too large for int
    // into an int is undefined.
    return t >= float(n - 1) ? n - 1 : int(t);
}

// The cell of x in [0, 1] on an axis of n cells.
inline int cellOf(float x, int n) {
    // This rounds down, not to the nearest cell: with n = 5, x = 0.3 gives 1.2 and so cell 1, and
    // cell 4 is reached just at x = 1.
    return cellFloor(x * float(n - 1), n);
}

// The angles both lobes share. false when either direction is within the cut of the tangent.
struct LobeAngles {
    float sinI, sinO;
    float cosPhi; // the projections' cosine, 0 when they have no length
};

bool lobeAngles(const Vector& wi, const Vector& wo, const Vector& t, LobeAngles& a) {
    a.sinI = dot(wi, t);
    a.sinO = dot(wo, t);
    // Written as a negated <= so that NaN, from a broken tangent for instance, is rejected as
    // well.
    if (!(std::fabs(a.sinI) <= kTangentCut) || !(std::fabs(a.sinO) <= kTangentCut)) {
        return false;
    }
    const Vector pi = wi - t * a.sinI;
    // wo is a direction of travel, so its projection is negated. The azimuth is then 0 when the
    // light lies on the viewer's side and pi when the light goes straight on through the fibre.
    const Vector po = t * a.sinO - wo;
    const float prod = dot(pi, pi) * dot(po, po);
    a.cosPhi = prod > 1e-12f ? dot(pi, po) / std::sqrt(prod) : 0.0f;
    return true;
}

// Threads may read a cell while another one fills it. Relaxed order is enough, since the float is
// the whole message and nothing else is published through it.
float load(const float& cell) {
    return std::atomic_ref<const float>(cell).load(std::memory_order_relaxed);
}

void store(float& cell, float v) {
    std::atomic_ref<float>(cell).store(v, std::memory_order_relaxed);
}

// Entries k = 0 .. count - 1 at x_k = 2k / (count - 1) - 1: the trapezoid running sum of value(x)
// in double, scaled by the single-precision reciprocal of the total when that is positive.
template <class F>
void buildCdf(F value, float* out, int count) {
    if (count < 1) {
        return;
    }
    double sum = 0.0;
    float prev = value(-1.0f);
    out[0] = 0.0f;
    // The step is that of x mapped to [0, 1]. For the constant 1 and count = 3 the entries become
    // 0, 0.5 and 1.
    const double step = count > 1 ? 1.0 / double(count - 1) : 0.0;
    for (int k = 1; k < count; ++k) {
        const float x = 2.0f * float(k) / float(count - 1) - 1.0f;
        const float v = value(x);
        sum += (double(prev) + double(v)) * 0.5 * step;
        out[k] = float(sum);
        prev = v;
    }
    // A lobe that is zero throughout keeps a row of zeros, which later reads as density 0.
    // Otherwise the last entry ends at 1 up to rounding, which is why sampling treats u = 1 apart.
    if (sum > 0.0) {
        const float r = 1.0f / float(sum);
        for (int k = 0; k < count; ++k) {
            out[k] *= r;
        }
    }
}

Vector incoming(float x) {
    return {std::sqrt(std::max(0.0f, 1.0f - x * x)), 0.0f, x};
}

// Put on the negative x side because lobeAngles negates it: together with incoming() the azimuth
// is 0, and the rows describe the profile along the fibre alone.
Vector outgoing(float c) {
    return {-std::sqrt(std::max(0.0f, 1.0f - c * c)), 0.0f, c};
}

// Squaring packs the rows towards small roughness, where the lobes change fastest: the middle of
// the axis stands for 0.25. Lookups must therefore index by the square root.
float cellRoughness(int i, int d0) {
    if (d0 <= 1) {
        return 0.0f;
    }
    const float r = float(i) / float(d0 - 1);
    return r * r;
}

float cellCosine(int j, int d1) {
    return d1 <= 1 ? -1.0f : 2.0f * float(j) / float(d1 - 1) - 1.0f;
}

// Fills every distribution of table (dimensions d0, d1, n set) with lobe(roughness, c, x).
template <class F>
void fillTable(HairLobeTable& table, F lobe) {
    table.cdf = std::make_unique<float[]>(size_t(table.d0) * size_t(table.d1) * size_t(table.n));
    for (int i = 0; i < table.d0; ++i) {
        const float r = cellRoughness(i, table.d0);
        for (int j = 0; j < table.d1; ++j) {
            const float c = cellCosine(j, table.d1);
            // The layout is roughness, then cosine, then n entries; chooseRows computes the same
            // offsets and has to follow any change here.
            float* row = table.cdf.get() + (size_t(table.d1) * i + j) * size_t(table.n);
            buildCdf([&](float x) { return lobe(r, c, x); }, row, table.n);
        }
    }
}

// A table that already has its cache is left alone, sizes included, so a repeated build cannot
// throw away filled cells.
void ensureData(HairLobeTable& table, int d0, int d1, int d2) {
    if (table.data) {
        return;
    }
    table.d0 = d0;
    table.d1 = d1;
    table.d2 = d2;
    table.data = std::make_unique<float[]>(size_t(d0) * size_t(d1) * size_t(d2)); // zeroed
}

const Vector kAxis(0.0f, 0.0f, 1.0f);

// Averages the lobe over 10000 fixed low-discrepancy directions. z is uniform in [-1, 1], which
// makes the points uniform in area. As the points do not depend on the thread, two threads filling
// one cell compute the same number.
template <class F>
float sphereNorm(float c, F lobe) {
    const Vector wo = outgoing(c);
    double sum = 0.0;
    for (uint32_t i = 0; i < uint32_t(kNormSamples); ++i) {
        const float z = float(2.0 * radicalInverse2(i) - 1.0);
        const float phi = float(2.0 * 3.14159265358979323846 * radicalInverse3(i));
        const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
        sum += lobe(Vector(std::cos(phi) * r, std::sin(phi) * r, z), wo);
    }
    // Twice the mean is the sphere integral divided by 2 pi, so a lobe divided by this value
    // integrates to 2 pi.
    return float(2.0 * sum * 0.0001);
}

float fillOrRead(float& cell, float (*compute)(float, float, float), float a, float b, float c) {
    float v = load(cell);
    // 0 marks an empty cell. A computed 0 is therefore stored as 1e-12, which stops it from being
    // computed again and still lies below the 1e-6 under which the callers return a black lobe.
    if (v != 0.0f) {
        return v;
    }
    v = compute(a, b, c);
    if (v == 0.0f) {
        v = 1e-12f;
    }
    store(cell, v);
    return v;
}

// (C[jb] - C[j]) x (n - 1) of row at x's cell.
float rowDensity(const float* row, int n, float x) {
    const float t3 = (x + 1.0f) * 0.5f * float(n - 1);
    const int j = cellFloor(t3, n);
    const int jb = j + 1 < n ? j + 1 : j;
    return (row[jb] - row[j]) * float(n - 1);
}

struct RowChoice {
    const float* a = nullptr; // the row read alone, or the first of the blend
    const float* b = nullptr; // the blend's second row, or none
    float f = 0.0f;
};

RowChoice chooseRows(const HairLobeTable& table, float w, float y) {
    const int n0 = table.d0, n1 = table.d1, n = table.n;
    // The square root undoes the squaring in cellRoughness. The roughness axis takes a single row
    // without blending; just the cosine axis below is interpolated.
    const int i0 = cellOf(std::sqrt(std::max(w, 0.0f)), n0);
    float t1 = (y + 1.0f) * 0.5f * float(n1 - 1);
    if (!(t1 >= 0.0f)) {
        t1 = 0.0f;
    }
    const int i1 = cellFloor(t1, n1);
    const int i1b = i1 + 1 < n1 ? i1 + 1 : i1;
    const float* base = table.cdf.get() + size_t(n1) * size_t(i0) * size_t(n);
    RowChoice rc;
    // For c = -1 and c = 1 lobeAngles rejects the view, so those two rows are all zero. A cosine
    // within the first or the last interval reads the inner row alone, since a blend with the zero
    // row would lose part of the distribution.
    if (i1 == 0) {
        rc.a = base + size_t(i1b) * n;
    } else if (i1b == n1 - 1) {
        rc.a = base + size_t(i1) * n;
    } else {
        rc.a = base + size_t(i1) * n;
        rc.b = base + size_t(i1b) * n;
        rc.f = std::clamp(t1 - float(i1), 0.0f, 1.0f);
    }
    return rc;
}

#if defined(__SSE2__)
// fastExp4 of core/fast_math.h lane for lane, in SSE: the same operations in the same order, so
// the same bits (NaN lanes 0, the argument clamped to +-88.37626).
__m128 fastExp4Sse(__m128 x) {
    // The NaN lanes are recorded first because min and max with a constant would turn them into
    // ordinary numbers.
    const __m128 nan = _mm_cmpunord_ps(x, x);
    x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-88.37626f)), _mm_set1_ps(88.37626f));
    const __m128 t =
        _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(1.44269504088896341f)), _mm_set1_ps(0.5f));
    // floor(t) for |t| < 2^31: truncation, less one where that rounded up.
    __m128 fx = _mm_cvtepi32_ps(_mm_cvttps_epi32(t));
    fx = _mm_sub_ps(fx, _mm_and_ps(_mm_cmpgt_ps(fx, t), _mm_set1_ps(1.0f)));
    // ln 2 is subtracted in two parts. The first has few significant bits, so its product with fx
    // is exact, and the second restores the remaining digits.
    x = _mm_sub_ps(x, _mm_mul_ps(fx, _mm_set1_ps(0.693359375f)));
    x = _mm_sub_ps(x, _mm_mul_ps(fx, _mm_set1_ps(-2.12194440e-4f)));
    const __m128 z = _mm_mul_ps(x, x);
    __m128 y = _mm_set1_ps(1.9875691500e-4f);
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.3981999507e-3f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(8.3334519073e-3f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(4.1665795894e-2f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.6666665459e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(5.0000001201e-1f));
    y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(y, z), x), _mm_set1_ps(1.0f));
    const __m128i n = _mm_cvttps_epi32(fx);
    // h = n / 2 rounded towards zero, as C's division.
    const __m128i h = _mm_srai_epi32(_mm_add_epi32(n, _mm_srli_epi32(n, 31)), 1);
    const __m128i bias = _mm_set1_epi32(127);
    // 2^n is applied as two factors. At the lower clamp n = -127, whose exponent field would be 0
    // and encode zero; split into -63 and -64, both factors are normal numbers.
    y = _mm_mul_ps(y, _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(h, bias), 23)));
    y = _mm_mul_ps(y,
                   _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_sub_epi32(n, h), bias), 23)));
    return _mm_andnot_ps(nan, y);
}

// Up to 0.5625 the polynomial is used directly; above, asin(a) = pi / 2 - 2 asin(sqrt((1 - a) /
// 2)) keeps its argument small. At a = 1 the root is 0 and the result exactly kHalfPi. Both ways
// are computed and a mask picks one per lane.
__m128 asin4Sse(__m128 x) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 a = _mm_andnot_ps(sign, x);
    const __m128 big = _mm_cmpgt_ps(a, _mm_set1_ps(0.5625f));
    const __m128 zb = _mm_mul_ps(_mm_set1_ps(0.5f), _mm_sub_ps(_mm_set1_ps(1.0f), a));
    const __m128 zs = _mm_mul_ps(a, a);
    const __m128 z = _mm_or_ps(_mm_and_ps(big, zb), _mm_andnot_ps(big, zs));
    // The maximum with 0 keeps a sine that rounding pushed just past 1 from becoming NaN; it gives
    // pi / 2 instead.
    const __m128 rb = _mm_sqrt_ps(_mm_max_ps(zb, _mm_setzero_ps()));
    const __m128 s = _mm_or_ps(_mm_and_ps(big, rb), _mm_andnot_ps(big, a));
    __m128 p = _mm_set1_ps(4.2163199048e-2f);
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(2.4181311049e-2f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(4.5470025998e-2f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(7.4953002686e-2f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(1.6666752422e-1f));
    p = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(p, z), s), s);
    const __m128 pb = _mm_sub_ps(_mm_set1_ps(kHalfPi), _mm_mul_ps(_mm_set1_ps(2.0f), p));
    p = _mm_or_ps(_mm_and_ps(big, pb), _mm_andnot_ps(big, p));
    // x < 0 gives -p.
    const __m128 neg = _mm_cmplt_ps(x, _mm_setzero_ps());
    return _mm_xor_ps(p, _mm_and_ps(neg, sign));
}
#endif

} // namespace

// Widths below 1e-6, negative or NaN switch the lobe off, so the division below cannot overflow.
float gaussian(float sigma, float x) {
    if (!(sigma >= 1e-6f)) {
        return 0.0f;
    }
    return std::exp(-x * x / (2.0f * sigma * sigma)) / (sigma * 2.50662827463100050242f);
}

float hairLobeR(const Vector& wi, const Vector& wo, const Vector& t, float sigma) {
    LobeAngles a;
    if (!lobeAngles(wi, wo, t, a)) {
        return 0.0f;
    }
    // The sine of wo is negated to get the angle back towards the viewer. The mean of the two
    // angles is 0 at the mirror direction, which is where the light's sine equals that of the
    // travelling ray.
    const float thetaI = std::asin(a.sinI), thetaR = std::asin(-a.sinO);
    float h = (a.cosPhi + 1.0f) * 0.5f;
    if (!(h >= 0.0f && h <= 1.0f)) {
        h = 0.0f;
    }
    const float cd = std::cos((thetaR - thetaI) * 0.5f);
    const float cd2 = cd * cd;
    // The root joins cos(theta_i) with cos(phi / 2), since h = (1 + cos(phi)) / 2 is the square of
    // the latter: full strength on the viewer's side, 0 straight behind the fibre.
    const float v = gaussian(sigma, (thetaR + thetaI) * 0.5f) *
                    std::sqrt(std::max(1.0f - a.sinI * a.sinI, 0.0f) * h);
    // This comparison stands in for a test of the divisor: it fails when cd2 is 0 or so small that
    // the quotient would pass 1e18, and also when v is NaN.
    if (!(v < 1e18f * cd2)) {
        return 0.0f;
    }
    return v / cd2;
}

float hairLobeTT(const Vector& wi, const Vector& wo, const Vector& t, float sigma, float sigmaPhi) {
    LobeAngles a;
    if (!lobeAngles(wi, wo, t, a)) {
        return 0.0f;
    }
    const float thetaI = std::asin(a.sinI), thetaR = std::asin(-a.sinO);
    const float phi = std::acos(std::clamp(a.cosPhi, -1.0f, 1.0f));
    const float cd = std::cos((thetaI - thetaR) * 0.5f);
    const float cd2 = cd * cd;
    // phi = pi means straight on through the fibre, so the azimuth Gaussian is centred there. This
    // replaces the cos(phi / 2) factor of the reflection lobe.
    const float v = gaussian(sigmaPhi, kPi - phi) * gaussian(sigma, (thetaI + thetaR) * 0.5f) *
                    std::sqrt(std::max(1.0f - a.sinI * a.sinI, 0.0f));
    if (!(v < 1e18f * cd2)) {
        return 0.0f;
    }
    return v / cd2;
}

// Reverses the 32 bits by swapping halves, bytes, nibbles, pairs and single bits, then reads them
// as a binary fraction: 1 gives 0.5 and 3 gives 0.75.
double radicalInverse2(uint32_t i) {
    i = (i << 16) | (i >> 16);
    i = ((i & 0x00ff00ffu) << 8) | ((i & 0xff00ff00u) >> 8);
    i = ((i & 0x0f0f0f0fu) << 4) | ((i & 0xf0f0f0f0u) >> 4);
    i = ((i & 0x33333333u) << 2) | ((i & 0xccccccccu) >> 2);
    i = ((i & 0x55555555u) << 1) | ((i & 0xaaaaaaaau) >> 1);
    return double(i) * (1.0 / 4294967296.0);
}

double radicalInverse3(uint32_t i) {
    double result = 0.0, scale = 1.0 / 3.0;
    while (i > 0) {
        // The lowest digit in base 3 becomes the first place after the point: 5 has the digits 2
        // then 1 and gives 2 / 3 + 1 / 9 = 7 / 9.
        result += double(i % 3) * scale;
        i /= 3;
        scale /= 3.0;
    }
    return result;
}

float hairNormR(float sigma, float c) {
    return sphereNorm(
        c, [&](const Vector& wi, const Vector& wo) { return hairLobeR(wi, wo, kAxis, sigma); });
}

float hairNormTT(float sigma, float c, float sigmaPhi) {
    return sphereNorm(c, [&](const Vector& wi, const Vector& wo) {
        return hairLobeTT(wi, wo, kAxis, sigma, sigmaPhi);
    });
}

float cachedNormR(const HairLobeTable& table, float sqrtSigma, float s) {
    if (!table.data || table.d0 < 1 || table.d1 < 1 || table.d2 < 1) {
        return 0.0f;
    }
    // Mirroring both directions along the fibre leaves the lobe unchanged, so |s| is enough and
    // the whole axis resolves [0, 1]. The distribution rows, by contrast, span cosines from -1 to
    // 1.
    const int i0 = cellOf(sqrtSigma, table.d0), i1 = cellOf(std::fabs(s), table.d1);
    // The table is const but the cell is not, since the constness of the owning pointer does not
    // extend to the array. This is what lets lookups fill the cache.
    float& cell = table.data[(size_t(table.d1) * i0 + i1) * size_t(table.d2)];
    // The norm is computed for the cell's own roughness and cosine, not for the values asked for,
    // so every request that lands in the cell gets the same result, whichever comes first.
    const float c = table.d1 > 1 ? float(i1) / float(table.d1 - 1) : 0.0f;
    return fillOrRead(
        cell, [](float a, float b, float) { return hairNormR(a, b); }, cellRoughness(i0, table.d0),
        c, 0.0f);
}

float cachedNormTT(const HairLobeTable& table, float sqrtSigma, float s, float sqrtSigmaPhi) {
    if (!table.data || table.d0 < 1 || table.d1 < 1 || table.d2 < 1) {
        return 0.0f;
    }
    // A table without an azimuth axis, such as the longitudinal one with d2 = 1, has no
    // transmission norm to offer.
    if (table.d2 < 2) {
        return 0.0f;
    }
    const int i0 = cellOf(sqrtSigma, table.d0), i1 = cellOf(std::fabs(s), table.d1);
    const int i2 = cellOf(sqrtSigmaPhi, table.d2);
    float& cell = table.data[(size_t(table.d1) * i0 + i1) * size_t(table.d2) + i2];
    const float c = table.d1 > 1 ? float(i1) / float(table.d1 - 1) : 0.0f;
    return fillOrRead(cell, hairNormTT, cellRoughness(i0, table.d0), c,
                      cellRoughness(i2, table.d2));
}

float hairLobeRNormalized(const Vector& wi, const Vector& wo, const Vector& t, float sigma,
                          const HairLobeTable& table) {
    const float n = cachedNormR(table, std::sqrt(std::max(sigma, 0.0f)), dot(wo, t));
    if (!(n >= 1e-6f)) {
        return 0.0f;
    }
    return hairLobeR(wi, wo, t, sigma) / n;
}

// Loads and stores are unaligned, so the arrays need no special alignment, and in and out may be
// the same array. Both branches use the same coefficients and the same split at 0.5625.
void asin4(const float in[4], float out[4]) {
#if defined(__SSE2__)
    _mm_storeu_ps(out, asin4Sse(_mm_loadu_ps(in)));
#else
    for (int k = 0; k < 4; ++k) {
        const float x = in[k];
        const float a = std::fabs(x);
        float z, s;
        const bool half = a > 0.5625f;
        if (half) {
            z = 0.5f * (1.0f - a);
            s = std::sqrt(std::max(z, 0.0f));
        } else {
            z = a * a;
            s = a;
        }
        float p = 4.2163199048e-2f;
        p = p * z + 2.4181311049e-2f;
        p = p * z + 4.5470025998e-2f;
        p = p * z + 7.4953002686e-2f;
        p = p * z + 1.6666752422e-1f;
        p = p * z * s + s;
        if (half) {
            p = kHalfPi - 2.0f * p;
        }
        out[k] = x < 0.0f ? -p : p;
    }
#endif
}

Float4 hairExp4(const Float4& in) {
#if defined(__SSE2__)
    Float4 out;
    _mm_storeu_ps(out.v, fastExp4Sse(_mm_loadu_ps(in.v)));
    return out;
#else
    return fastExp4(in);
#endif
}

namespace {

// The cache read of a filled cell without the checks of a first fill; an unfilled cell (or a
// table without a cache) takes the full path.
inline float warmNormR(const HairLobeTable& table, float sqrtSigma, float s) {
    if (table.data && table.d2 >= 1) {
        const int i0 = cellOf(sqrtSigma, table.d0), i1 = cellOf(std::fabs(s), table.d1);
        const float v = load(table.data[(size_t(table.d1) * i0 + i1) * size_t(table.d2)]);
        if (v != 0.0f) {
            return v;
        }
    }
    return cachedNormR(table, sqrtSigma, s);
}

inline float warmNormTT(const HairLobeTable& table, float sqrtSigma, float s, float sqrtSigmaPhi) {
    if (table.data && table.d2 >= 2) {
        const int i0 = cellOf(sqrtSigma, table.d0), i1 = cellOf(std::fabs(s), table.d1);
        const int i2 = cellOf(sqrtSigmaPhi, table.d2);
        const float v =
            load(table.data[(size_t(table.d1) * i0 + i1) * size_t(table.d2) + size_t(i2)]);
        if (v != 0.0f) {
            return v;
        }
    }
    return cachedNormTT(table, sqrtSigma, s, sqrtSigmaPhi);
}

} // namespace

// Computes what hairLobeR and hairLobeTT give, divided by their cached norms, but shares the
// angles and takes the four Gaussians in one vector. The widths come in the order primary,
// secondary, transmission, transmission azimuth. A direction within the tangent cut returns the
// default values.
HairLobeValues evalHairLobes(const Vector& wi, const Vector& wo, const Vector& t,
                             const HairLobeTable* primaryTable,
                             const HairLobeTable* transmissionTable, float s1, float s2, float s3,
                             float s4) {
    HairLobeValues out;
    LobeAngles a;
    if (!lobeAngles(wi, wo, t, a)) {
        return out;
    }
    const float cosPhiTT = std::clamp(a.cosPhi, -1.0f, 1.0f);
    const float in[4] = {a.sinI, -a.sinO, cosPhiTT, 0.0f};
    float th[4];
#if defined(__SSE2__)
    // Lanes built in registers: a vector load of just-stored floats would stall on the store.
    _mm_storeu_ps(th, asin4Sse(_mm_setr_ps(in[0], in[1], in[2], in[3])));
#else
    asin4(in, th);
#endif
    const float thetaI = th[0], thetaR = th[1];
    // The arc cosine is taken as pi / 2 minus the arc sine, so it can share the vector call with
    // the two angles along the fibre.
    const float phi = kHalfPi - th[2];
    float h = (a.cosPhi + 1.0f) * 0.5f;
    const float c = h >= 0.0f && h <= 1.0f ? std::sqrt(h) : 0.0f;
    const float thetaH = (thetaI + thetaR) * 0.5f;
    // cos^2((theta_r - theta_i) / 2) = (1 + cos(theta_r - theta_i)) / 2, from the sines.
    const float cosI = std::sqrt(std::max(1.0f - a.sinI * a.sinI, 0.0f));
    const float cosR = std::sqrt(std::max(1.0f - a.sinO * a.sinO, 0.0f));
    // The minus sign comes from sin(theta_r) = -sinO. With both sines 0.6 this gives (1 + 0.64 -
    // 0.36) / 2 = 0.64. The tangent cut keeps the value at about 2e-6 or more, so the division
    // below needs no check.
    const float cd2 = (1.0f + cosR * cosI - a.sinO * a.sinI) * 0.5f;
    const float k = cosI / cd2;
    float g[4], root[4];
#if defined(__SSE2__)
    const __m128 sv = _mm_setr_ps(s1, s2, s3, s4);
    const __m128 xv = _mm_setr_ps(thetaH, thetaH, thetaH, kPi - phi);
    const __m128 on = _mm_cmpge_ps(sv, _mm_set1_ps(1e-6f));
    // Lanes that are switched off divide by 1 instead of by 0, and the mask then clears their
    // reciprocal, so their Gaussian becomes 0 without an infinity on the way.
    const __m128 safe = _mm_or_ps(_mm_and_ps(on, sv), _mm_andnot_ps(on, _mm_set1_ps(1.0f)));
    const __m128 inv = _mm_and_ps(on, _mm_div_ps(_mm_set1_ps(1.0f), safe));
    const __m128 arg =
        _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(xv, xv), _mm_set1_ps(-0.5f)), _mm_mul_ps(inv, inv));
    const __m128 e = fastExp4Sse(arg);
    _mm_storeu_ps(g, _mm_mul_ps(_mm_mul_ps(e, _mm_set1_ps(kInvSqrt2Pi)), inv));
    // The norm caches are indexed by the square root of the width, so the roots are taken here for
    // all four lanes at once.
    _mm_storeu_ps(root, _mm_sqrt_ps(_mm_max_ps(sv, _mm_setzero_ps())));
#else
    const float sig[4] = {s1, s2, s3, s4};
    const float x[4] = {thetaH, thetaH, thetaH, kPi - phi};
    Float4 arg;
    bool on[4];
    for (int i = 0; i < 4; ++i) {
        on[i] = sig[i] >= 1e-6f;
        const float inv = on[i] ? 1.0f / sig[i] : 0.0f;
        arg.v[i] = x[i] * x[i] * -0.5f * (inv * inv);
        root[i] = std::sqrt(std::max(sig[i], 0.0f));
    }
    const Float4 e = fastExp4(arg);
    for (int i = 0; i < 4; ++i) {
        g[i] = on[i] ? e.v[i] * kInvSqrt2Pi * (1.0f / sig[i]) : 0.0f;
    }
#endif
    if (primaryTable) {
        // A Gaussian that is already 0 skips the lookup, which might otherwise spend 10000 lobe
        // evaluations on filling a cell that cannot change the result.
        const float n1 = g[0] > 0.0f ? warmNormR(*primaryTable, root[0], a.sinO) : 0.0f;
        const float n2 = g[1] > 0.0f ? warmNormR(*primaryTable, root[1], a.sinO) : 0.0f;
        out.primary = n1 >= 1e-6f ? k * c * g[0] / n1 : 0.0f;
        out.secondary = n2 >= 1e-6f ? k * c * g[1] / n2 : 0.0f;
    }
    if (transmissionTable && g[2] > 0.0f && g[3] > 0.0f) {
        // A transmission norm depends on both widths, so the azimuth root picks the third axis of
        // the cache.
        const float n3 = warmNormTT(*transmissionTable, root[2], a.sinO, root[3]);
        out.transmission = n3 >= 1e-6f ? k * g[3] * g[2] / n3 : 0.0f;
    }
    return out;
}

// x is the sine along the fibre, w the roughness and y the view's cosine to the tangent. The
// result uses the same rows and blend weight as hairTableSample, as multiple importance sampling
// needs. For a 1 x 1 table w and y make no difference.
float hairTablePdf(const HairLobeTable& table, float x, float w, float y) {
    if (!table.cdf || table.n < 2 || table.d0 < 1 || table.d1 < 1) {
        return 0.0f;
    }
    const RowChoice rc = chooseRows(table, w, y);
    const float da = rowDensity(rc.a, table.n, x);
    if (!rc.b) {
        return da;
    }
    return (1.0f - rc.f) * da + rc.f * rowDensity(rc.b, table.n, x);
}

float hairTableSample(const HairLobeTable& table, float u, float w, float y, float& density) {
    density = 0.0f;
    if (!table.cdf || table.n < 2 || table.d0 < 1 || table.d1 < 1) {
        return 0.0f;
    }
    const int n = table.n;
    const RowChoice rc = chooseRows(table, w, y);
    auto value = [&](int k) { return rc.b ? (1.0f - rc.f) * rc.a[k] + rc.f * rc.b[k] : rc.a[k]; };
    u = std::clamp(u, 0.0f, 1.0f);
    // clamp passes NaN through, so it is caught here by comparing u with itself.
    if (!(u == u)) {
        u = 0.0f;
    }
    float t;
    if (u >= 1.0f) {
        t = 1.0f;
    } else if (u <= 0.0f) {
        t = 0.0f;
    } else {
        // The last j with C[j] <= u, below the last entry.
        int lo = 0, hi = n - 1;
        // Searches the blended distribution, not the two rows apart. value(lo) <= u holds
        // throughout. In an all-zero row lo ends at n - 2 and the equal neighbours give frac 0 and
        // density 0, which tells the caller that nothing was drawn.
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            if (value(mid) <= u) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        const float c0 = value(lo), c1 = value(lo + 1);
        float frac = 0.0f;
        if (c1 > c0) {
            frac = std::clamp((u - c0) / (c1 - c0), 0.0f, 1.0f);
        }
        // For entries 0, 0.5, 1 and u = 0.25 the search gives lo = 0 and frac = 0.5, so t = 0.25,
        // the returned sine is -0.5 and the density is 0.5 x 2 = 1.
        t = (float(lo) + frac) / float(n - 1);
    }
    // The cell is found again from t so that the density belongs to the returned position. At t =
    // 1 both indices are the last entry and the density is 0.
    const int j = cellFloor(t * float(n - 1), n);
    const int jb = j + 1 < n ? j + 1 : j;
    density = (value(jb) - value(j)) * float(n - 1);
    return 2.0f * t - 1.0f;
}

void buildLongitudinalCdf(float roughness, float c, float* out, int count) {
    const Vector wo = outgoing(c);
    buildCdf([&](float x) { return hairLobeR(incoming(x), wo, kAxis, roughness); }, out, count);
}

void buildLobeTable(HairLobeTable& table) {
    table.n = kHairTableSize;
    fillTable(table, [](float r, float c, float x) {
        // The azimuth is 0 throughout a row, so the azimuth Gaussian of width 1 is a constant
        // factor that the scaling in buildCdf divides out. This is why the distributions need no
        // azimuth axis.
        return hairLobeTT(incoming(x), outgoing(c), kAxis, r, 1.0f);
    });
}

void buildSineTable(HairLobeTable& table) {
    table.n = kHairTableSize;
    fillTable(table, [](float, float, float x) {
        // The factor is 2 / pi, which makes the half circle over [-1, 1] integrate to 1; buildCdf
        // scales the row again in any case. Roughness and cosine are ignored, so a single row is
        // enough.
        return std::sqrt(std::max(0.0f, 1.0f - x * x)) * 0.63661975f;
    });
}

void buildHairTables(HairTableSet& set) {
    const int n = kHairTableSize;
    ensureData(set.longitudinal, n, n, 1);
    if (!set.longitudinal.cdf) {
        set.longitudinal.n = n;
        HairLobeTable& t = set.longitudinal;
        t.cdf = std::make_unique<float[]>(size_t(t.d0) * size_t(t.d1) * size_t(t.n));
        for (int i = 0; i < t.d0; ++i) {
            for (int j = 0; j < t.d1; ++j) {
                buildLongitudinalCdf(cellRoughness(i, t.d0), cellCosine(j, t.d1),
                                     t.cdf.get() + (size_t(t.d1) * i + j) * size_t(t.n), t.n);
            }
        }
    }
    // The third axis serves the norm cache alone, indexed by the azimuth width. Its cells start at
    // 0 and are filled during rendering, while the distributions are complete before any thread
    // sees the table.
    ensureData(set.lobe, n, n, n);
    if (!set.lobe.cdf) {
        buildLobeTable(set.lobe);
    }
    ensureData(set.sine, 1, 1, 1);
    if (!set.sine.cdf) {
        buildSineTable(set.sine);
    }
}

HairTablePointers processHairTables() {
    static HairTableSet set;
    static std::once_flag once;
    // Threads that arrive during the first build wait until it is finished. The set is static, so
    // the returned pointers stay valid for the rest of the run and nobody frees them.
    std::call_once(once, [] { buildHairTables(set); });
    return {&set.longitudinal, &set.lobe, &set.sine};
}

} // namespace KUtils

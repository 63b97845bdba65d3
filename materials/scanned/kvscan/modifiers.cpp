/*
 * Implements the changes a scan can make to a plain lookup: choosing a zone and evaluating that
 * zone's own reflectance, recolouring by a key colour, shadowing by the height relief, and
 * replacing directions and position by hashed flakes. One random number serves several choices in
 * a row: pickZone and zone model 2 rescale it after each pick and hand it back. The noise
 * functions write a 32-bit state that flakeLookup carries from one to the next before it ends in
 * sampleStochastic. The file-local wrap needs a finite coordinate and a positive size, which the
 * code around it tests first.
 */
#include "materials/scanned/kvscan/modifiers.h"

#include "materials/scanned/kvscan/lookup.h"
#include "materials/scanned/kvscan/scan_random.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace KovaScan {

namespace {

// Gives the cell of x in 0 .. n - 1 for a grid that repeats. fmod keeps the sign of its argument,
// so negative results are moved up by n: x = -0.25 with n = 4 floors to -1 and gives 3.
int wrap(double x, int n) {
    double m = std::fmod(std::floor(x), double(n));
    if (m < 0) {
        m += n;
    }
    const int i = int(m);
    return i >= n ? 0 : i;
}

Color scaled(const Color& c, float s) {
    return {c.r * s, c.g * s, c.b * s};
}
Color added(const Color& a, const Color& b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
float channel(const Color& c, int i) {
    return i == 0 ? c.r : (i == 1 ? c.g : c.b);
}
// A length of zero, or a NaN one, gives the surface normal instead of a division by zero.
Vector normalised(const Vector& v) {
    const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return len > 0.0f ? v * (1.0f / len) : Vector{0.0f, 0.0f, 1.0f};
}

// Bilinear, wrapped read of a float field at (x, y) in cells.
float fieldAt(const FImg& f, float x, float y) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
        return 0.0f;
    }
    const int W = f.width, H = f.height;
    const int x0 = wrap(x, W), y0 = wrap(y, H);
    // The right and lower neighbours wrap to 0 at the edge; in a field one cell wide both reads
    // hit the same cell.
    const int x1 = x0 + 1 >= W ? 0 : x0 + 1, y1 = y0 + 1 >= H ? 0 : y0 + 1;
    const float fx = x - std::floor(x), fy = y - std::floor(y);
    auto at = [&](int px, int py) { return f.Get(int64_t(px) + int64_t(W) * py); };
    return (1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x1, y0) +
           (1 - fx) * fy * at(x0, y1) + fx * fy * at(x1, y1);
}

} // namespace

// Returns a zone number in 0 .. 127. In a blended cell the four bilinear weights are laid end to
// end, and the zone whose stretch contains t is taken.
int SmoothModel::pickZone(float u, float v, float* random) const {
    if (zoneMap.cells() == 0 || !zoneMap.data) {
        return 0;
    }
    const float a = u * float(zoneMap.width), b = v * float(zoneMap.height);
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return zoneMap.data[0] & 0x7F;
    }
    const int W = zoneMap.width, H = zoneMap.height;
    const int x = wrap(a, W), y = wrap(b, H);
    const float fx = a - std::floor(a), fy = b - std::floor(b);
    auto byteAt = [&](int px, int py) {
        return zoneMap.data[int64_t(px % W) + int64_t(W) * (py % H)];
    };
    const uchar c = byteAt(x, y);
    // A clear top bit means the cell is not blended. c is then the zone number as it stands, and
    // the random number is left as it was.
    if (!(c & 0x80)) {
        return c;
    }
    const float w0 = (1 - fx) * (1 - fy);
    float t;
    if (random) {
        t = *random;
    } else {
        // Without a random number t is hashed from the bits of the position inside the cell, so
        // the same point always gives the same zone.
        uint32_t s = seedMix(std::bit_cast<uint32_t>(fx));
        const uint32_t k = pairKey(s) + std::bit_cast<uint32_t>(fy);
        t = lcgUnit(lcgNext(seedMix(k)));
    }
    // The number is stretched back over its own interval so that it can be used again: with w0 =
    // 0.28, t = 0.14 becomes 0.5.
    if (w0 > t) {
        if (random) {
            *random = t / w0;
        }
        return c & 0x7F;
    }
    const int nx[3] = {x + 1, x, x + 1}, ny[3] = {y, y + 1, y + 1};
    const float w[3] = {fx * (1 - fy), (1 - fx) * fy, fx * fy};
    float sum = w0;
    for (int i = 0; i < 3; ++i) {
        const float before = sum;
        sum += w[i];
        // This is the first sum to pass t, so w[i] is above zero and the division is defined. With
        // w0 = 0.28 and w[0] = 0.12, t = 0.35 becomes 0.07 / 0.12 = 0.58.
        if (sum > t) {
            if (random) {
                *random = (t - before) / w[i];
            }
            return byteAt(nx[i], ny[i]) & 0x7F;
        }
    }
    // Rounding can leave the four weights summing to slightly less than a t close to 1; the cell's
    // own zone is then used.
    return c & 0x7F;
}

Color ZONE::sampleBrdf(float x, float y) const {
    const int W = brdf.width, H = brdf.height;
    if (W <= 0 || H <= 0 || !brdf.data) {
        return Color{}; // an empty table: black
    }
    // The sum is non-finite if either coordinate is, so one test covers both.
    if (!std::isfinite(x + y)) {
        return brdf.Get(0);
    }
    const double x0 = std::floor(double(x)), y0 = std::floor(double(y));
    const float fx = float(double(x) - x0), fy = float(double(y) - y0);
    // The table repeats mirrored. With n = 4, index 4 has q = 1 and r = 0 and reads 3, index 7
    // reads 0, and index 8 starts forward again at 0. Negative indices are reflected by the
    // absolute value, so -1 reads 1.
    auto fold = [](double i, int n) {
        const double a = std::fabs(i);
        const double q = std::floor(a / n);
        const int r = int(a - q * n);
        return std::fmod(q, 2.0) != 0.0 ? n - 1 - r : r;
    };
    auto at = [&](double px, double py) {
        return brdf.Get(int64_t(fold(px, W)) + int64_t(W) * fold(py, H));
    };
    Color c = scaled(at(x0, y0), (1 - fx) * (1 - fy));
    c = added(c, scaled(at(x0 + 1, y0), fx * (1 - fy)));
    c = added(c, scaled(at(x0, y0 + 1), (1 - fx) * fy));
    c = added(c, scaled(at(x0 + 1, y0 + 1), fx * fy));
    return c;
}

// The result includes the cosine of the light, L.z, except for the constant grey of unlisted
// models. random is read and changed by model 2 alone, where it selects one light and one view
// instead of the full blend.
Color ZONE::evaluate(const Vector& L, const Vector& V, float* random) const {
    if (model == 0 || model == 1 || model == 2) {
        if (brdf.cells() == 0 || !brdf.data) {
            return Color{}; // a zone with an empty table is black
        }
    }
    switch (model) {
    case 0: {
        const Vector H = L + V;
        const float len = std::sqrt(dot(H, H));
        // For nearly opposite directions the sum has no usable direction, and the surface normal
        // stands in.
        const Vector h = len >= 1e-6f ? H * (1.0f / len) : Vector{0, 0, 1};
        Color c = sampleBrdf((h.x + 1) / 2 * float(brdf.width), (h.y + 1) / 2 * float(brdf.height));
        float m = 1.0f;
        if (exponent > 1.00001f) {
            // The ratio to the reflectance at normal incidence makes m equal to 1 head-on.
            m = fresnelDielectric(dot(h, L), exponent) / fresnelDielectric(1.0f, exponent);
        }
        if (baseColor.r + baseColor.g + baseColor.b > 0.0f) {
            const float d = dot(L, V);
            if (d < 0.0f) {
                // The divisor equals (0.8 d + 1)²: it is 1 at d = 0, so the change sets in without
                // a step, and falls to 0.04 at d = -1, which brightens the colour 25 times.
                const double div = (0.64 * d + 1.6) * d + 1.0;
                c = Color{float(c.r / div), float(c.g / div), float(c.b / div)};
            }
            // The exponent is close to the sine of the angle between L and V. The constant just
            // above 1 keeps the root's argument positive when d is rounded up to 1.
            const float p = std::pow(L.z, std::sqrt(1.000001f - d * d));
            return added(scaled(c, p), scaled(baseColor, L.z));
        }
        const float k = mix / m + (1.0f - mix);
        if (k != 1.0f) {
            // The colour is pulled towards grey without changing its sum. With mix = 0.3 and m =
            // 2, k is 0.85; (0.2, 0.4, 0.6) gets g = 0.06 and becomes (0.23, 0.40, 0.57), still
            // 1.2 in total.
            const float g = (c.r + c.g + c.b) * (1.0f - k) / 3.0f;
            c = Color{c.r * k + g, c.g * k + g, c.b * k + g};
        }
        return scaled(c, L.z);
    }
    case 1: {
        if (!(L.z > 0.0f && V.z > 0.0f)) {
            return Color{};
        }
        const Vector S = L + V;
        const float s2 = dot(S, S);
        if (s2 < 1e-12f) {
            return Color{};
        }
        float a = (L.z + V.z) / std::sqrt(s2);
        // The root spreads the values near 1 over more of the table: 0.99 becomes 0.9. A quotient
        // rounded to 1 or more skips it, as the root's argument would not be positive.
        if (a < 1.0f) {
            a = 1.0f - std::sqrt(1.0f - a);
        }
        const float d = dot(L, V);
        float b;
        // b runs from 0 for equal directions through 0.5 at a right angle, where both formulas
        // agree, to 1 for opposite ones. The cut-offs at the ends keep a dot product rounded past
        // ±1 out of the roots.
        if (d > 0.99999f) {
            b = 0.0f;
        } else if (d < -0.99999f) {
            b = 1.0f;
        } else {
            b = 1.0f - 0.5f * (d >= 0.0f ? 2.0f - std::sqrt(1.0f - d) : std::sqrt(d + 1.0f));
        }
        return scaled(sampleBrdf(float(brdf.width) * a, float(brdf.height) * b), L.z);
    }
    case 2: {
        if (!holder) {
            return Color{};
        }
        const DataHolder& h = *holder;
        auto table = [&](int l, int k) {
            const int64_t i = int64_t(l) + int64_t(brdf.width) * k;
            return l >= 0 && k >= 0 && i < brdf.cells() ? brdf.Get(i) : Color{};
        };
        // Turns V about the normal by the angle whose cosine and sine are stored for the light; a
        // light without a stored rotation leaves V unchanged. With c = 0 and s = 1, (1, 0, z)
        // becomes (0, -1, z).
        auto rotated = [&](int l) {
            const bool has = l >= 0 && l < h.smoothModel.lightRotations.count;
            const float c = has ? h.smoothModel.lightRotations[l].x : 1.0f;
            const float s = has ? h.smoothModel.lightRotations[l].y : 0.0f;
            return Vector{V.x * c + V.y * s, V.y * c - V.x * s, V.z};
        };
        auto lightZ = [&](int l) {
            return l >= 0 && l < h.lights.count ? h.lights[l].direction.z : 1.0f;
        };
        if (random) {
            // Flag 2 returns the total light weight in r[1]. It has to multiply the single sample
            // below so that its average matches the full blend.
            float r[2] = {*random, 1.0f};
            const int l = h.lightBlendTable.lookup(L, nullptr, r, 2, 0.01f);
            *random = r[0];
            if (l < 0) {
                return Color{};
            }
            // random points to one float, so flag 2, which writes a second element, must not be
            // used here. The number is the one left over from the light choice.
            int k = h.viewBlendTable.lookup(rotated(l), nullptr, random, 4, 0.01f);
            if (k < 0) {
                return Color{};
            }
            return scaled(table(l, k), r[1] * L.z / lightZ(l));
        }
        int li[20], vi[20];
        float lw[20], vw[20];
        const int n = h.lightBlendTable.lookup(L, li, lw, 0, 0.01f);
        Color sum{};
        for (int a = 0; a < n; ++a) {
            const int m = h.viewBlendTable.lookup(rotated(li[a]), vi, vw, 0, 0.01f);
            for (int b = 0; b < m; ++b) {
                // L.z / lightZ replaces the cosine of the tabulated light by that of L; it is 1
                // when the two agree.
                sum = added(sum, scaled(table(li[a], vi[b]), lw[a] * vw[b] * L.z / lightZ(li[a])));
            }
        }
        return sum;
    }
    default:
        return Color{0.5f, 0.5f, 0.5f};
    }
}

// Changes c in proportion to how much of the key colour it contains. Modes other than 0 and 1
// leave c as it is.
void ColorKey::paint(Color& c, const Color& p, float s) const {
    const int i = minChannel < 0 || minChannel > 2 ? 0 : minChannel;
    const int j = maxChannel < 0 || maxChannel > 2 ? 0 : maxChannel;
    const float Ksum = color.r + color.g + color.b;
    if (mode == 0) {
        // l combines the distance between the key's two channels with the brightness weighted by
        // softness, relative to the same measure of the key, and is then scaled by s.
        const float l =
            (std::max(channel(c, j) - channel(c, i), 0.0f) + (c.r + c.g + c.b) * softness) /
            (Ksum * softness + range) * s;
        // The shift subtracts l × the key colour. If the smallest channel has less than that, it
        // could turn negative, so c becomes the paint scaled by l instead.
        if (channel(c, i) >= l * channel(color, i)) {
            c = Color{c.r + (p.r - color.r) * l, c.g + (p.g - color.g) * l,
                      c.b + (p.b - color.b) * l};
        } else {
            c = scaled(p, l);
        }
        return;
    }
    if (mode == 1) {
        // The part of the largest channel above 0.5 is set aside and added back at the end, so
        // that 2 × c does not exceed 1 and its logarithm is at most 0. For a largest channel of
        // 0.8, m is 0.3.
        const float m = std::max(c.r, std::max(c.g, c.b)) - 0.5f;
        if (m > 0.0f) {
            c = Color{c.r - m, c.g - m, c.b - m};
        }
        auto ln = [](float x) { return std::log(std::clamp(x, 1e-6f, 1.0f)); };
        const Color P{ln(2 * c.r), ln(2 * c.g), ln(2 * c.b)};
        const float o =
            (std::max(channel(P, j) - channel(P, i), 0.0f) + (P.r + P.g + P.b) * softness) /
            (Ksum * softness + range) * s;
        // In this mode the key colour is compared with logarithms directly, so its channels must
        // already be logarithmic, unlike those of p.
        c = Color{0.5f * std::exp((ln(p.r) - color.r) * o + P.r),
                  0.5f * std::exp((ln(p.g) - color.g) * o + P.g),
                  0.5f * std::exp((ln(p.b) - color.b) * o + P.b)};
        if (m > 0.0f) {
            c = Color{c.r + m, c.g + m, c.b + m};
        }
    }
}

// maps must point to 16 fields, one per direction sector around the normal. Heights are
// interpolated between two neighbouring sectors as well as bilinearly in each.
float horizonVisibility(const R2Field<uchar>* maps, float u, float v, const Vector& L, float c,
                        float d) {
    if (L.z > 0.999f) {
        return 1.0f;
    }
    float e;
    // The ratio of the smaller to the larger component gives a position in 0 .. 16 without
    // trigonometry: +x is 2, +y is 6, -x is 10 and -y is 14. On the diagonal x = y > 0 both
    // formulas give 4.
    if (std::fabs(L.x) > std::fabs(L.y)) {
        e = 2.0f * (L.y / L.x) + 2.0f + 4.0f * (L.x > 0.0f ? 0.0f : 2.0f);
    } else {
        e = 2.0f * (-L.x / L.y) + 2.0f + 4.0f * (L.y > 0.0f ? 1.0f : 3.0f);
    }
    // With both x and y at 0 the quotient is NaN, and sector 0 is used.
    if (!std::isfinite(e)) {
        e = 0.0f;
    }
    const int s = int(std::floor(e));
    const float t = e - float(s);
    const R2Field<uchar>& A = maps[((s % 16) + 16) % 16];
    const R2Field<uchar>& B = maps[(((s + 1) % 16) + 16) % 16];
    const int W = maps[0].width, H = maps[0].height;
    const float x = u * float(W), y = v * float(H);
    if (W <= 0 || H <= 0 || !std::isfinite(x) || !std::isfinite(y)) {
        return 1.0f;
    }
    const int x0 = wrap(x, W), y0 = wrap(y, H);
    const int x1 = x0 + 1 >= W ? 0 : x0 + 1, y1 = y0 + 1 >= H ? 0 : y0 + 1;
    const float fx = x - std::floor(x), fy = y - std::floor(y);
    // A sector map without cells reads 0.
    auto at = [&](const R2Field<uchar>& m, int px, int py) {
        return m.data && m.width == W && m.height == H ? float(m.data[px + int64_t(W) * py]) : 0.0f;
    };
    auto blend = [&](int px, int py) { return at(A, px, py) * (1 - t) + at(B, px, py) * t; };
    const float h = (1 - fx) * (1 - fy) * blend(x0, y0) + fx * (1 - fy) * blend(x1, y0) +
                    (1 - fx) * fy * blend(x0, y1) + fx * fy * blend(x1, y1);
    const float b = c * 0.004f * h;
    if (L.z >= b) {
        return 1.0f;
    }
    // Visibility falls linearly over a width d below the horizon: b = 0.5, d = 0.1 and L.z = 0.45
    // give 0.5. With d = 0 this test cannot hold, since L.z is already known to be below b, so
    // there is no division by zero.
    if (L.z > b - d) {
        return 1.0f - (b - L.z) / d;
    }
    return 0.0f;
}

float DataHolder::reliefVisibility(float u, float v, const Vector& L) const {
    const float shadowHeight = settings.f(ScanSettings::shadowHeight);
    const float shadowLevel = settings.f(ScanSettings::shadowLevel);
    // The negated comparison also catches a NaN shadow height.
    if (heightMap.cells() == 0 || !heightMap.data || !(shadowHeight >= 0.001f)) {
        return 1.0f;
    }
    // This has to come before the march, which divides by L.z.
    if (L.z < 1e-6f) {
        return shadowLevel;
    }
    if (horizonMaps[0].cells() > 0) {
        // When horizon maps are present they replace the march, and shadowLevel then acts as the
        // width of the soft edge.
        return horizonVisibility(horizonMaps, u, v, L, shadowHeight, shadowLevel);
    }
    const float W = float(heightMap.width), H = float(heightMap.height);
    const float h0 = fieldAt(heightMap, u * W, v * H);
    // f is the climb left to the highest point of the map, and gx, gy the sideways travel of the
    // ray during that climb. Beyond it nothing can block the light.
    const float f = (heightMap.maxValue - h0) * shadowHeight;
    const float gx = f / L.z * L.x, gy = f / L.z * L.y;
    const double steps =
        std::sqrt(double(gx * W) * double(gx * W) + double(gy * H) * double(gy * H));
    // About one step is taken per cell crossed, up to the cap. A travel below one cell, or a
    // non-finite one, gives no steps and full visibility.
    const int N = std::isfinite(steps) ? int(std::min(steps, double(kMaxReliefSteps))) : 0;
    for (int i = 1; i <= N; ++i) {
        const float hi = fieldAt(heightMap, (u + float(i) * gx / float(N)) * W,
                                 (v + float(i) * gy / float(N)) * H);
        // At step i the ray has risen by i / N of f. Both sides are multiplied by N to compare
        // without dividing.
        if ((hi - h0) * shadowHeight * float(N) > float(i) * f) {
            return shadowLevel;
        }
    }
    return 1.0f;
}

// Finds the nearest of nine hashed feature points and returns its hash as the cell's identity. The
// incoming state is not read, just overwritten.
uint32_t cellNoise2D(uint32_t& state, float x, float y, float f, uint32_t seed) {
    const float X = x * f, Y = y * f;
    uint32_t s = seedMix(seed);
    const uint32_t key = pairKey(s);
    uint32_t kept = 0;
    // A coordinate that is non-finite or beyond 1e9 would not convert to a usable cell number; the
    // result is then 0.
    if (std::isfinite(X) && std::isfinite(Y) && std::fabs(X) < 1e9f && std::fabs(Y) < 1e9f) {
        float best = 1e24f;
        const int64_t fx = int64_t(std::floor(X)), fy = int64_t(std::floor(Y));
        for (int64_t i = fx - 1; i <= fx + 1; ++i) {
            for (int64_t j = fy - 1; j <= fy + 1; ++j) {
                // The point's place depends on its cell and the seed alone, so neighbouring
                // lookups see the same points. Unsigned arithmetic wraps, which makes negative
                // cell numbers valid too.
                const uint32_t t1 = lcgNext(seedMix(uint32_t(j) * key + uint32_t(i) * ~key));
                const uint32_t t2 = lcgNext(t1);
                const float px = float(i) + lcgUnit(t1) - 0.5f;
                const float py = float(j) + lcgUnit(t2) - 0.5f;
                const float d = (X - px) * (X - px) + (Y - py) * (Y - py);
                if (d < best) {
                    best = d;
                    kept = t2;
                }
            }
        }
    }
    state = kept;
    return kept;
}

uint32_t cellNoise3D(uint32_t& state, const Vector& p, float f, uint32_t seed, Vector* out) {
    const Vector P = p * f;
    uint32_t s = seedMix(seed);
    const uint32_t key1 = pairKey(s);
    // pairKey is called twice on the same s, and the order of the two keys is part of the pattern.
    const uint32_t key2 = pairKey(s);
    uint32_t kept = 0;
    Vector point{0, 0, 0};
    if (std::isfinite(P.x) && std::isfinite(P.y) && std::isfinite(P.z) && std::fabs(P.x) < 1e9f &&
        std::fabs(P.y) < 1e9f && std::fabs(P.z) < 1e9f) {
        float best = 1e24f;
        const int64_t fx = int64_t(std::floor(P.x)), fy = int64_t(std::floor(P.y)),
                      fz = int64_t(std::floor(P.z));
        for (int64_t i = fx - 1; i <= fx + 1; ++i) {
            for (int64_t j = fy - 1; j <= fy + 1; ++j) {
                for (int64_t k = fz - 1; k <= fz + 1; ++k) {
                    const uint32_t t1 = lcgNext(
                        seedMix((uint32_t(i) * key1 + uint32_t(k)) * key2 + uint32_t(j) * key1));
                    const uint32_t t2 = lcgNext(t1), t3 = lcgNext(t2);
                    const Vector q{float(i) + lcgUnit(t1) - 0.5f, float(j) + lcgUnit(t2) - 0.5f,
                                   float(k) + lcgUnit(t3) - 0.5f};
                    const Vector dq = P - q;
                    const float d = dot(dq, dq);
                    if (d < best) {
                        best = d;
                        kept = t3;
                        point = q;
                    }
                }
            }
        }
    }
    state = kept;
    // The point is returned in the scale of p. At frequency 0 it is left unscaled to avoid
    // dividing by zero, and if the search was skipped it is (0, 0, 0).
    if (out) {
        *out = f != 0.0f ? point * (1.0f / f) : point;
    }
    return kept;
}

// Each term lies between -0.5 and 0.5, so the sum stays within ±n / 2. The state advances n times,
// and not at all for n = 0.
float noiseSum(uint32_t& state, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        state = lcgNext(state);
        sum += lcgUnit(state) - 0.5f;
    }
    return sum;
}

Color DataHolder::flakeLookup(Color& out, float u, float v, const Vector& L, const Vector& V,
                              uint32_t sel, const Color* paint, float strength) const {
    uint32_t state = 0;
    // Positions that share a nearest point at this scale get the same state, and so form one flake
    // with common directions.
    cellNoise2D(state, u, v, 300.0f, 0x5A345F45u);
    const uint32_t seed3 = pairKey(state);
    const float F = 6.0f * float(settings.i(ScanSettings::flakeMode));
    Vector Lf, Vf;
    const uint32_t id = cellNoise3D(state, L, F, seed3, &Lf);
    // The view noise is seeded with the light's id, so the snapped view changes whenever the light
    // moves to another cell.
    cellNoise3D(state, V, F, id, &Vf);
    Lf = normalised(Lf);
    Vf = normalised(Vf);
    // A feature point can lie below the surface; taking the absolute z keeps both snapped
    // directions in the upper hemisphere.
    Lf.z = std::fabs(Lf.z);
    Vf.z = std::fabs(Vf.z);
    if (L.z < 0.1f) {
        // Near the horizon the snapped z is drawn back to the real one, from no change at L.z =
        // 0.1 to a full replacement at 0; at 0.05 it is half way.
        Lf.z = Lf.z + (L.z - Lf.z) * (0.1f - L.z) * 10.0f;
    }
    if (settings.i(ScanSettings::flakeKeepUV) == 0) {
        // The draws continue from the state left by the view noise, v before u. Changing their
        // order or number would change the offsets and the random number that follows.
        state = lcgNext(state);
        v = v + lcgUnit(state);
        state = lcgNext(state);
        u = u + lcgUnit(state);
    }
    state = lcgNext(state);
    // The last draw replaces a caller's random number, so the stochastic lookup gives the same
    // colour for the same inputs.
    const float random = lcgUnit(state);
    return sampleStochastic(out, u, v, Lf, Vf, sel, random, paint, strength);
}

} // namespace KovaScan

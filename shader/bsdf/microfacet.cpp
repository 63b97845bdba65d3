/*
 * Draws directions from microfacet reflection lobes, evaluates their values and densities, and
 * bends rays through refracting surfaces. The GTR path goes from sampleGTRHalfVector to a mirrored
 * direction, then through gtrDistribution and gtrShadowing to a density and a value-to-density
 * ratio; the mixed variants blend that lobe with a uniform hemisphere by alpha. The incoming
 * direction points towards the surface, the outgoing one away from it, and a frame's row 2 serves
 * as the normal. Densities carry a factor of 2 pi, so the uniform hemisphere has density 1.
 * Degenerate densities become 1e18 or 0, depending on the function.
 */
#include "shader/bsdf/microfacet.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 6.28318530718f;

float clamp01(float v) {
    return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f; // NaN gives 0
}

float length(const Vector& v) {
    return std::sqrt(dot(v, v));
}

// gamma counts as the integer k when within eps of it.
bool near(float gamma, float k, float eps) {
    return std::fabs(gamma - k) < eps;
}

// t is the cotangent of the angle to the normal, so alpha / t is alpha times the tangent. With
// alpha 1 and t 1 the result is 2 / (1 + sqrt(2)), about 0.83.
float ggxShadowingForm(float alpha, float t) {
    const float r = alpha / t;
    return clamp01(2.0f / (1.0f + std::sqrt(1.0f + r * r)));
}

// The closed forms are 0/0 or inf/inf at alpha 0 and (gamma 1) alpha 1; there every GTR
// masking equals the GGX form of the same alpha (1 at alpha 0, the uniform lobe's at alpha 1).
float finiteOrGGX(float g, float alpha, float t) {
    return std::isfinite(g) ? clamp01(g) : ggxShadowingForm(alpha, t);
}

// The family's guarded normalisation (safeNormalise), inline for the lobes' inner loops: v
// unchanged when its largest component is at least 1e18 times its length.
inline Vector safeNormalise(const Vector& v) {
    const float len = std::sqrt(dot(v, v));
    const float ax = std::fabs(v.x), ay = std::fabs(v.y), az = std::fabs(v.z);
    const float largest = ax > ay ? (ax > az ? ax : az) : (ay > az ? ay : az);
    // A zero vector passes the test as 0 >= 0 and comes back as zero, which avoids the division by
    // its length.
    return largest >= 1e18f * len ? v : v * (1.0f / len);
}

} // namespace

// Inverts the Beckmann exponential to pick a half vector and mirrors incoming about it. term is
// the density of the drawn direction, in the same form as beckmannDensity. m acts as a squared
// roughness: it scales the squared tangent.
Vector sampleBeckmannReflection(float u, float v, float m, const Vector& incoming,
                                const Frame& frame, float& term) {
    // u of 1 would make w zero and its logarithm infinite; wrapping it to 0 puts the half vector
    // on the normal instead.
    if (u >= 1.0f) {
        u -= 1.0f;
    }
    const float w = 1.0f - u;
    const float t = std::max(0.0f, -std::log(w));
    // t * m is the squared tangent of the half-vector angle. With u 0.5 and m 0.25, t is 0.693 and
    // cos2 is about 0.85.
    const float cos2 = 1.0f / (t * m + 1.0f);
    const float cosT = std::sqrt(clamp01(cos2));
    const float sinT = std::sqrt(clamp01(1.0f - cos2));
    const float phi = kTwoPi * v;
    const Vector hl(sinT * std::cos(phi), sinT * std::sin(phi), cosT);
    // The frame rows may be stretched, so the unit local vector can lose its length on the way out
    // and must be normalised before mirroring.
    const Vector h = safeNormalise(fromLocal(frame, hl));
    const Vector r = incoming - h * (2.0f * dot(incoming, h));
    const Vector& n = frame.row[2];
    // Taking the larger cosine keeps the term bounded when only one of the two directions grazes
    // the surface.
    const float c = std::max(-dot(incoming, n), dot(r, n)) * m;
    // w equals exp(-t), the same exponential that beckmannDensity recovers from the half vector's
    // tangent.
    term = c >= 1e-6f ? 0.5f * w / c : 1e18f;
    return r;
}

float beckmannDensity(const Vector& l, float m, const Vector& n, const Vector& incoming,
                      const Frame& frame) {
    // Written as a negated comparison so that a NaN roughness is caught too; a vanishing one is
    // treated as a mirror spike.
    if (!(std::fabs(m) >= 1e-6f)) {
        return 1e18f;
    }
    const float c = std::max(-dot(incoming, n), dot(l, n));
    if (!(c >= 1e-6f)) {
        return 0.0f;
    }
    // h needs no normalising: only the ratio (z2 - r2) / z2, minus the squared tangent, is used,
    // and it does not depend on length.
    const Vector h = toLocal(frame, l - incoming);
    const float z2 = h.z * h.z, r2 = dot(h, h);
    // The second test catches a zero half vector, for which 0 >= 0 would pass the first one.
    if (!(z2 >= 1e-6f * r2) || z2 == 0.0f) {
        return 0.0f;
    }
    // With z2 1, r2 2, m 0.5 and c 1 this is exp(-2) / 1, about 0.135.
    const float d = std::exp((z2 - r2) / (z2 * m)) / (2.0f * c * m);
    return std::isfinite(d) ? d : 0.0f;
}

// The value already contains the outgoing cosine and the factor 2 pi. frameA takes the half vector
// to local space for the distribution, and frameB brings it back for the angle with incoming.
float cookTorranceValue(const Vector& l, float m, const Vector& n, const Vector& incoming,
                        const Frame& frameA, const Frame& frameB) {
    if (!(m > 0.0f)) {
        return 0.0f; // the lobe's 1 / m: a zero roughness is the mirror, drawn elsewhere
    }
    const Vector h = safeNormalise(toLocal(frameA, l - incoming));
    const float z = h.z;
    const double nv =
        -(double(incoming.x) * n.x + double(incoming.y) * n.y + double(incoming.z) * n.z);
    const double nl = double(l.x) * n.x + double(l.y) * n.y + double(l.z) * n.z;
    const float vh = dot(incoming, fromLocal(frameB, h));
    float g = 0.0f;
    // incoming points at the surface, so vh is negative for a usable half vector; otherwise g
    // stays 0 and so does the value.
    if (!(vh > -1e-6f)) {
        const float a = float(z * nv / -vh), b = float(z * nl / -vh);
        // This is the smallest of 0.5, a and b, half the usual Cook-Torrance masking term: a 0.8
        // with b 0.3 gives 0.3, and with b 0.7 gives 0.5.
        g = a > 0.5f ? std::min(0.5f, b) : std::min(a, b);
        if (g < 0.0f) {
            return 0.0f;
        }
    }
    float d = 0.0f;
    if (z >= 1e-6f) {
        const float z2 = z * z;
        // The 1 / pi of the Beckmann distribution is left out. Together with the halved g this
        // makes 2 pi * D * G / (4 nv) equal to d * g / nv.
        d = std::exp(1.0f / m - 1.0f / (m * z2)) / (z2 * z2 * m);
    }
    // Must come before the division by nv below; a view at or behind the horizon gives 0.
    if (!(nv >= 1e-6)) {
        return 0.0f;
    }
    const float sm = std::sqrt(m);
    // The bracket dims the lobe as it gets rougher: 1 at m near 0, 0.667 at m 0.25 and 1/3 at m 1.
    const float v = float((1.0f - sm + sm / 3.0f) * d * g / nv);
    return std::isfinite(v) ? v : 0.0f;
}

// Inverts the GTR distribution for the squared cosine. In each branch u 0 gives the normal and u 1
// the horizon, so small u means the centre of the lobe.
Vector sampleGTRHalfVector(float u, float v, float alpha, float gamma) {
    const float a2 = alpha * alpha;
    float cos2;
    if (!(std::fabs(1.0f - a2) >= 1e-6f)) {
        // This test precedes those on gamma because each later formula has 1 - a2 or an equivalent
        // vanishing term to cope with.
        cos2 = 1.0f - u; // alpha 1: D is constant for every gamma (the formulas are 0/0)
    } else if (near(gamma, 1.0f, 0.001f)) {
        cos2 = (1.0f - std::pow(a2, 1.0f - u)) / (1.0f - a2);
    } else if (near(gamma, 2.0f, 0.001f)) {
        // With alpha 0.5 and u 0.5 this is 0.5 / 0.625 = 0.8, a cosine of about 0.89.
        cos2 = (1.0f - u) / ((a2 - 1.0f) * u + 1.0f);
    } else {
        cos2 =
            (1.0f - std::pow(std::pow(a2, 1.0f - gamma) * (1.0f - u) + u, 1.0f / (1.0f - gamma))) /
            (1.0f - a2);
    }
    if (!std::isfinite(cos2)) {
        cos2 = 1.0f; // alpha 0 with u at 1: the lobe is all at the normal
    }
    // Rounding can push cos2 slightly outside 0 .. 1, hence the clamps before both roots.
    const float s = std::sqrt(std::max(0.0f, 1.0f - cos2));
    const float phi = kTwoPi * v;
    return {s * std::cos(phi), s * std::sin(phi), std::sqrt(std::max(0.0f, cos2))};
}

// Distribution value for a half vector whose cosine to the normal is c; below or almost at the
// horizon it is 0. For alpha below 1 the guard in each branch skips the division when the result
// would reach 1e6, so an extremely sharp peak returns 0. Callers that divide by a density must
// allow for that.
float gtrDistribution(float c, float alpha, float gamma) {
    if (!(c > 0.001f)) {
        return 0.0f;
    }
    const float a2 = alpha * alpha;
    const float c2 = c * c;
    // Equals 1 + (a2 - 1) * c2, running from a2 at the normal towards 1 at the horizon.
    const float k = (1.0f / c2 + a2 - 1.0f) * c2;
    float d = 0.0f;
    if (near(gamma, 1.0f, 0.001f)) {
        // For alpha below 1 the logarithm makes q negative, as is a2 - 1, so the comparison is
        // reversed and the quotient positive.
        const float q = std::log(a2) * kPi * c2 * (1.0f / c2 + a2 - 1.0f);
        if (q < (a2 - 1.0f) * 1e-6f) {
            d = (a2 - 1.0f) / q;
        }
    } else if (near(gamma, 2.0f, 0.001f)) {
        const float q = kPi * k * k;
        if (q > 1e-6f * a2) {
            // With alpha 0.5 and c 1, k is 0.25 and the result is 0.25 / (pi * 0.0625), about
            // 1.27.
            d = a2 / q;
        }
    } else {
        const float q = kPi * std::pow(k, gamma) * (1.0f - std::pow(a2, 1.0f - gamma));
        const float top = (a2 - 1.0f) * (gamma - 1.0f);
        // Both sides take absolute values because q and top change sign together as gamma crosses
        // 1.
        if (std::fabs(q) > 1e-6f * std::fabs(top)) {
            d = top / q;
        }
    }
    return std::isfinite(d) ? d : 0.0f;
}

// t is the cotangent of the angle to the normal. For alpha 0.5 and t 1 the result is about 0.89,
// against 0.94 from the GGX form. The raw quotient can be non-finite, so call it through
// finiteOrGGX.
float gtrShadowingGamma1(float alpha, float t) {
    const float a2 = alpha * alpha;
    const float s = std::sqrt(a2 + t * t), r = std::sqrt(t * t + 1.0f);
    return std::log(a2) * t / (std::log((r + t) * a2 / (s + t)) * t + (s - r));
}

// For alpha 0.5 and t 1 this gives about 0.975: masking weakens as gamma grows and the lobe loses
// its tail.
float gtrShadowingGamma3(float alpha, float t) {
    const float a2 = alpha * alpha;
    const float s = std::sqrt(t * t + a2);
    return 4.0f * t * s * (a2 + 1.0f) /
           (2.0f * t * (a2 + 1.0f) * (s + t) + (3.0f * a2 + 1.0f) * a2);
}

// The same alpha and t give about 0.99 here, the top node of the spline in gtrShadowing.
float gtrShadowingGamma4(float alpha, float t) {
    const float a2 = alpha * alpha, a4 = a2 * a2;
    const float w = std::sqrt(a2 + t * t) * (a2 + t * t);
    const float e = 8.0f * (a4 + a2 + 1.0f);
    return 2.0f * t * e * w /
           (((2.0f * a4 + a2 + 1.0f) * 4.0f * t * t + (2.0f * a2 + 5.0f * a4 + 1.0f) * a2) * 3.0f *
                a2 +
            (t * t * t + w) * e * t);
}

// Masking for one direction d; callers multiply the results for the two directions. With ggx set,
// gamma is ignored here although the distribution still uses it.
float gtrShadowing(const Vector& d, const Vector& h, const Vector& n, float alpha, float gamma,
                   bool ggx) {
    const float c = dot(d, n);
    // d has to be above the surface and on the same side of the half vector as of the normal.
    if (!(c > 0.001f) || !(dot(d, h) * c > 0.0f)) {
        return 0.0f;
    }
    // Next to the normal sin2 approaches 0 and the cotangent below would blow up; masking is 1
    // there anyway.
    if (c >= 0.999999f) {
        return 1.0f;
    }
    const float sin2 = 1.0f - c * c;
    if (ggx || near(gamma, 2.0f, 0.01f)) {
        // The closed GGX form with (alpha / t)^2 = alpha^2 (1 - c^2) / c^2: no cotangent needed.
        return clamp01(2.0f / (1.0f + std::sqrt(1.0f + alpha * alpha * sin2 / (c * c))));
    }
    const float t = c / std::sqrt(sin2);
    auto node = [&](int k) {
        switch (k) {
        case 0:
            // Gamma 0 is the uniform lobe, so alpha has no influence: this is the GGX form at
            // alpha 1.
            return clamp01(2.0f / (1.0f + std::sqrt(1.0f + 1.0f / (t * t))));
        case 1:
            return finiteOrGGX(gtrShadowingGamma1(alpha, t), alpha, t);
        case 2:
            return ggxShadowingForm(alpha, t);
        case 3:
            return finiteOrGGX(gtrShadowingGamma3(alpha, t), alpha, t);
        default:
            return finiteOrGGX(gtrShadowingGamma4(alpha, t), alpha, t);
        }
    };
    if (!(gamma > 0.01f)) {
        return node(0); // NaN included
    }
    // A gamma close to a whole number takes its closed form directly and skips the other four
    // nodes.
    for (int k = 1; k <= 3; ++k) {
        if (near(gamma, float(k), 0.01f)) {
            return node(k);
        }
    }
    // Larger gammas are held at the last node, because the spline has no interval beyond 4.
    if (gamma >= 3.99f) {
        return node(4);
    }
    // The natural cubic spline through gamma = 0 .. 4: S0 = S4 = 0 and
    // S(k-1) + 4 S(k) + S(k+1) = G(k+1) - 2 G(k) + G(k-1) for k = 1, 2, 3.
    float g[5];
    for (int k = 0; k < 5; ++k) {
        g[k] = node(k);
    }
    const float r1 = g[2] - 2.0f * g[1] + g[0];
    const float r2 = g[3] - 2.0f * g[2] + g[1];
    const float r3 = g[4] - 2.0f * g[3] + g[2];
    // Eliminating S1 and S3 from the middle row: S2 (4 - 1/4 - 1/4) = r2 - r1/4 - r3/4.
    const float s2 = (r2 - 0.25f * r1 - 0.25f * r3) / 3.5f;
    // The outer rows give S1 = (r1 - S2) / 4 and S3 = (r3 - S2) / 4 once S2 is known.
    const float s[5] = {0.0f, (r1 - s2) * 0.25f, s2, (r3 - s2) * 0.25f, 0.0f};
    const int i = std::clamp(int(gamma), 0, 3);
    const float f = gamma - float(i);
    // At f 0 this is g[i] and at f 1 it is g[i + 1]. For gamma 2.5, alpha 0.5 and t 1 it gives
    // about 0.962, between nodes 0.944 and 0.975. The clamp catches overshoot of the cubic.
    return clamp01(g[i] + f * (g[i + 1] - g[i] - 2.0f * s[i] - s[i + 1]) + 3.0f * s[i] * f * f +
                   (s[i + 1] - s[i]) * f * f * f);
}

// Evaluates the lobe for a given direction pair. The returned value includes the outgoing cosine,
// which cancels one of the usual denominators; density is what sampleGGXReflection would report
// for l where frameB undoes frameA.
float ggxReflectionValue(const Vector& incoming, const Vector& l, float alpha, float gamma,
                         const Vector& n, const Frame& frameA, const Frame& frameB, bool ggx,
                         float& density) {
    const Vector h = safeNormalise(l - incoming);
    const Vector hl = safeNormalise(toLocal(frameB, h));
    const float z = hl.z;
    float value = 0.0f, p = 0.0f;
    const float cosI = std::fabs(dot(incoming, n));
    if (cosI > 1e-6f && std::fabs(dot(l, n)) > 1e-6f) {
        const float d = gtrDistribution(z, alpha, gamma);
        const float g = gtrShadowing(-incoming, h, n, alpha, gamma, ggx) *
                        gtrShadowing(l, h, n, alpha, gamma, ggx);
        value = kTwoPi * d * g / (4.0f * cosI);
        const float hL = dot(h, l);
        if (z > 0.0f && hL > 0.0f) {
            p = kTwoPi * d * z / (4.0f * hL);
        }
    }
    // Mapping the half vector through a stretched frame changes its solid angle; the cubed length
    // accounts for it, exactly as s does in the sampler.
    const float stretch = length(fromLocal(frameA, hl));
    density = stretch * stretch * stretch * p;
    if (!std::isfinite(density)) {
        density = 1e18f;
    }
    return std::isfinite(value) ? value : 0.0f;
}

float ggxMixedValue(const Vector& incoming, const Vector& l, float alpha, float gamma,
                    const Vector& n, const Frame& frameA, const Frame& frameB, bool ggx,
                    float& density) {
    const float v = ggxReflectionValue(incoming, l, alpha, gamma, n, frameA, frameB, ggx, density);
    // The uniform part has density 1 in these units. With alpha 0.25 and a lobe density of 4 the
    // mix is 3 + 0.25 = 3.25. The value itself is not mixed.
    density = (1.0f - alpha) * density + alpha;
    return v;
}

// Draws from the lobe alone. ratio is value over density, the weight for the sample, and r may
// point below the surface, in which case the masking term makes the ratio 0.
Vector sampleGGXReflection(float u, float v, float alpha, float gamma, const Vector& incoming,
                           const Frame& frame, bool ggx, float& density, float& ratio) {
    const Vector hl = sampleGTRHalfVector(u, v, alpha, gamma);
    const Vector& n = frame.row[2];
    // A half vector on the horizon has no usable reflection, so the normal is returned with zero
    // density and ratio.
    if (!(hl.z > 0.0f)) {
        density = 0.0f;
        ratio = 0.0f;
        return n;
    }
    const Vector hw = fromLocal(frame, hl);
    const float s = length(hw);
    const Vector h = safeNormalise(hw);
    const Vector r = incoming - h * (2.0f * dot(incoming, h));
    float d = 0.0f, term = 0.0f, q = 0.0f;
    const float cosI = std::fabs(dot(incoming, n));
    if (cosI > 1e-6f && std::fabs(dot(r, n)) > 1e-6f) {
        d = gtrDistribution(hl.z, alpha, gamma);
        const float g = gtrShadowing(-incoming, h, n, alpha, gamma, ggx) *
                        gtrShadowing(r, h, n, alpha, gamma, ggx);
        // term and q both leave out 2 pi and the distribution. These cancel in the ratio, which
        // therefore stays usable when a sharp lobe makes d huge or cuts it to 0.
        term = g / (4.0f * cosI);
        const float hR = dot(h, r);
        if (hR > 0.0f) {
            q = 0.25f * hl.z * s * s * s / hR;
        }
    }
    density = d >= 1e-6f ? kTwoPi * q * d : 1e18f;
    ratio = q >= 1e-6f ? term / q : 0.0f;
    if (!std::isfinite(density)) {
        density = 1e18f;
    }
    if (!std::isfinite(ratio)) {
        ratio = 0.0f;
    }
    return r;
}

Vector sampleGGXMixed(float u, float v, float alpha, float gamma, const Vector& incoming,
                      const Frame& frameA, const Frame& frameB, bool ggx, float& density,
                      float& ratio) {
    Vector dir;
    float p = 0.0f, r = 0.0f, w = 1.0f;
    // One random number serves both the choice and the draw. With alpha 0.25, u 0.4 goes to the
    // lobe as 0.15 / 0.75 = 0.2, while u 0.1 goes to the hemisphere with z 0.4. At alpha 0 the
    // division by alpha is never reached.
    if (u >= alpha) {
        const float u2 = alpha < 1.0f ? (u - alpha) / (1.0f - alpha) : 0.0f;
        dir = sampleGGXReflection(u2, v, alpha, gamma, incoming, frameA, ggx, p, r);
        // The sampler returns a ratio and the other branch a value; w restores the value here, so
        // both end up divided by the same mixed density.
        w = p;
    } else {
        const float z = u / alpha;
        const float radius = std::sqrt(std::max(0.0f, 1.0f - z * z));
        const float phi = kTwoPi * v;
        // A height uniform in 0 .. 1 covers the hemisphere evenly. Rows 0 and 1 are normalised
        // because stretching them would distort that.
        dir = safeNormalise(frameA.row[0]) * (radius * std::cos(phi)) +
              safeNormalise(frameA.row[1]) * (radius * std::sin(phi)) + frameA.row[2] * z;
        r = ggxReflectionValue(incoming, dir, alpha, gamma, frameA.row[2], frameA, frameB, ggx, p);
    }
    density = (1.0f - alpha) * p + alpha;
    ratio = density > 1e-6f ? w * r / density : 0.0f;
    if (!std::isfinite(ratio)) {
        ratio = 0.0f;
    }
    return dir;
}

// Mixed density without frames or stretch, taking the half vector's cosine straight from n. It
// suits the unstretched lobe; a half vector behind n leaves just the uniform share alpha.
float ggxMixedDensity(const Vector& l, float alpha, float gamma, const Vector& n,
                      const Vector& incoming) {
    const Vector h = safeNormalise(l - incoming);
    const float c = dot(h, n);
    float term = 0.0f;
    if (c > 0.0f) {
        const float hL = dot(h, l);
        term = hL > 0.0f ? gtrDistribution(c, alpha, gamma) * c * 0.25f / hL : 0.0f;
    }
    const float d = (1.0f - alpha) * kTwoPi * term + alpha;
    return std::isfinite(d) ? d : 1e18f;
}

// Expects unit vectors. The differentials are optional and are overwritten in place to match the
// returned direction, with the normal treated as constant.
Vector refractDirection(const Vector& incoming, const Vector& normal, float eta, Vector* dIdx,
                        Vector* dIdy, int& tir) {
    const double side = double(incoming.x) * normal.x + double(incoming.y) * normal.y +
                        double(incoming.z) * normal.z;
    const Vector n = side >= 0.0 ? -normal : normal;
    // A ray running along the normal is leaving, so n is turned against it and eta is used as is.
    // For eta 1.5 and a cosine of 0.5, leaving gives k = 1 - 0.75 * 2.25 = -0.69, total
    // reflection, while entering gives 0.67.
    const float ratio = side >= 0.0 ? eta : 1.0f / eta;
    const float c = -dot(incoming, n);
    const float k = 1.0f - (1.0f - c * c) * ratio * ratio;
    Vector* diffs[2] = {dIdx, dIdy};
    // The margin also keeps the division by s in the differentials bounded.
    if (k > 1e-6f) {
        tir = 0;
        const float s = std::sqrt(k);
        for (Vector* di : diffs) {
            if (di) {
                // Taken before *di is overwritten, since the next statement needs the change of
                // the cosine from the old differential.
                const float dc = -dot(*di, n);
                *di = *di * ratio + n * (ratio * dc - c * dc * ratio * ratio / s);
            }
        }
        return incoming * ratio + n * (ratio * c - s);
    }
    tir = 1;
    const Vector t = incoming - n * (2.0f * dot(n, incoming));
    // This is the normal again, or zero for an exactly grazing ray, in which case the
    // differentials stay unchanged.
    const Vector e = safeNormalise(t - incoming);
    for (Vector* di : diffs) {
        if (di) {
            *di = *di - e * (2.0f * dot(e, *di));
        }
    }
    return t;
}

} // namespace KUtils

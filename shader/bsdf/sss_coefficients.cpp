/*
 * Turns subsurface parameters into per-channel diffusion coefficients, then evaluates the profile,
 * phase and irradiance bytes from them. precomputeDiffusion has to run first: it stores fresnelA
 * and singleScatterConst, which the reflectance formula, its inversion and the table all read.
 * initScatterCoefficients then fills a coefficient set in one of three modes, with derivedTerms as
 * the last shared step, and dipoleProfile reads that set. After a change to ior, phaseG,
 * scatterMode or singleScatterRatio, a table built earlier no longer matches the record.
 */
#include "shader/bsdf/sss_coefficients.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

// The index clamped so the polynomials and C stay finite for any positive or zero ior.
double clampEta(float eta) {
    // The negated test also sends a NaN index to the lower limit.
    if (!(eta >= 1e-6f)) {
        return 1e-6;
    }
    return std::min(double(eta), 1e6);
}

// Rises from 0 at a = 0 to 1 at a = 1, where s is 0 and both exponentials are 1.
float reflectanceOfAlbedo(float a, float fresnelA) {
    const float s = std::sqrt(3.0f * std::max(1.0f - a, 0.0f));
    return a * 0.5f * (std::exp(-(4.0f / 3.0f) * fresnelA * s - s) + std::exp(-s));
}

// Needs albedoPrime, sigmaTPrime, sigmaSPrime and sigmaA already filled, and rewrites sigmaT in
// every mode. A channel with sigmaTPrime 0 gets D, zr and zv of 0.
void derivedTerms(ScatterCoefficients& c, const FastSSS2Params& p) {
    const float g = p.phaseG;
    const float A = p.fresnelA;
    for (int i = 0; i < 3; ++i) {
        const float ap = channel(c.albedoPrime, i);
        channel(c.realizedReflectance, i) = reflectanceOfAlbedo(ap, A);
        const float d = guardedDiv(1.0f, 3.0f * channel(c.sigmaTPrime, i));
        channel(c.diffusionD, i) = d;
        channel(c.zr, i) = 3.0f * d;
        channel(c.zv, i) = 3.0f * d + 4.0f * A * d;
        // Undoing the (1 - g) reduction would divide by about 0 here, so these three rows become 1
        // instead.
        if (g >= 0.999999f) {
            channel(c.halfSigmaS, i) = 1.0f;
            channel(c.sigmaT, i) = 1.0f;
            channel(c.singleAlbedo, i) = 1.0f;
            continue;
        }
        const float sigmaS = guardedDiv(channel(c.sigmaSPrime, i), 1.0f - g);
        const float sigmaT = channel(c.sigmaA, i) + sigmaS;
        channel(c.sigmaT, i) = sigmaT;
        // There is no division at an extinction of 0.001 or less; a channel with almost no
        // scattering then counts as white.
        channel(c.singleAlbedo, i) =
            sigmaT > 0.001f ? sigmaS / sigmaT : (sigmaS >= 0.001f ? 0.0f : 1.0f);
        channel(c.halfSigmaS, i) = sigmaS * 0.5f;
    }
}

} // namespace

float guardedDiv(float x, float y) {
    // The comparison fails for y = 0 and for a NaN, so both give 0 without dividing.
    return std::fabs(x) < 1e18f * std::fabs(y) ? x / y : 0.0f;
}

float diffuseFresnel(float etaIn) {
    const double eta = clampEta(etaIn);
    // The two polynomials meet at eta = 1, where both give 0.0017.
    if (eta >= 1.0) {
        return float(-1.4399 / (eta * eta) + 0.7099 / eta + 0.6681 + 0.0636 * eta);
    }
    return float(-0.4399 + 0.7099 / eta - 0.3319 / (eta * eta) + 0.0636 / (eta * eta * eta));
}

float singleScatterC(float etaIn) {
    const double e = clampEta(etaIn);
    // At e = 1 the first logarithm divides by 0 and the second takes the log of 0, so a constant
    // stands in.
    if (e < 1.000001) {
        return 0.073856026f;
    }
    const double s = std::sqrt(e * e - 1.0);
    const double c = std::log((e + 1.0) / (e - 1.0)) * (e * e * e + s - s * e * e) / 24.0 +
                     e * s / 12.0 - 0.07385786342665754 + 0.089953461806653 * e * e +
                     std::log((s - e) * e + 1.0) * (e * e / 4.0 - 1.0 / 6.0);
    return std::isfinite(c) ? float(c) : 0.0f;
}

void precomputeDiffusion(FastSSS2Params& p, bool buildTable) {
    const float fdr = diffuseFresnel(p.ior);
    p.fresnelA = guardedDiv(1.0f + fdr, 1.0f - fdr);
    p.singleScatterConst = 2.0f * singleScatterC(p.ior) * (1.0f - p.phaseG);
    // Cleared before the early return, so a table from earlier parameters is not used with the new
    // constants.
    p.tableValid = 0;
    if (!buildTable) {
        return;
    }
    for (int i = 0; i < kReflectanceTableSize; ++i) {
        // Steps of 1/128 make the 129 entries cover reflectances 0 to 1 with both ends included.
        const float x = float(i) * 0.0078125f;
        for (int ch = 0; ch < 3; ++ch) {
            p.reflectanceTable[i][ch] = invertReflectance(p, x, channel(p.singleScatterRatio, ch));
        }
    }
    p.tableValid = 1;
}

float diffuseReflectanceOf(const FastSSS2Params& p, float a, float ratio) {
    float r = reflectanceOfAlbedo(a, p.fresnelA);
    if (p.scatterMode != 0) {
        const float t = 1.0f - a;
        const float s = std::sqrt(3.0f * std::max(t, 0.0f));
        const float q = guardedDiv(ratio * a, s);
        if (p.phaseG < 0.999999f) {
            const float pp = q / (1.0f - p.phaseG);
            // q cancels in this quotient, so the size of a non-zero ratio hardly matters, while a
            // ratio of 0 removes the term. With a = 0.5 and g = 0.5 the quotient is 1 / (0.5 + 1)
            // = 2/3.
            r += guardedDiv(pp, guardedDiv(t, a) * q + pp) * p.singleScatterConst;
        } else {
            r += p.singleScatterConst;
        }
    }
    return r;
}

float invertReflectance(const FastSSS2Params& p, float R, float ratio) {
    // Bisection, relying on reflectance rising with a. A reflectance out of reach, such as 2, ends
    // at 1 - 2^-21, so the result stays below 1 and mode 0 can divide by sqrt(3 (1 - a)).
    float lo = 0.0f, hi = 1.0f, a = 0.5f;
    for (int step = 0; step < 21; ++step) {
        a = (lo + hi) * 0.5f;
        const float diff = diffuseReflectanceOf(p, a, ratio) - R;
        if (std::fabs(diff) <= 1e-5f) {
            break;
        }
        if (diff > 1e-5f) {
            hi = a;
        } else if (diff < -1e-5f) {
            lo = a;
        }
    }
    return a;
}

float lookupAlbedo(const FastSSS2Params& p, int ch, float R) {
    if (!p.tableValid) {
        return invertReflectance(p, R, channel(p.singleScatterRatio, ch));
    }
    if (R <= 1e-6f) {
        return p.reflectanceTable[0][ch];
    }
    if (R >= 0.999999f) {
        return p.reflectanceTable[kReflectanceTableSize - 1][ch];
    }
    const float x = R * 128.0f;
    // The index stops at 127 so that i + 1 is still an entry. R = 0.3 gives x = 38.4, hence 0.6 of
    // entry 38 plus 0.4 of entry 39.
    const int i = std::clamp(int(std::floor(x)), 0, 127);
    const float f = x - float(i);
    return p.reflectanceTable[i][ch] * (1.0f - f) + p.reflectanceTable[i + 1][ch] * f;
}

float initScatterCoefficients(ScatterCoefficients& c, const FastSSS2Params& p, const Color& a,
                              const Color& b, float scale, float radius, int mode) {
    c = ScatterCoefficients();
    // Only the address is kept, so p must outlive c.
    c.params = &p;
    const float g = p.phaseG;
    float factor = 1.0f;
    if (mode <= 0) {
        c.diffuseReflectance = a;
        Color m{guardedDiv(b.r, scale), guardedDiv(b.g, scale), guardedDiv(b.b, scale)};
        float smallest = 1e18f;
        for (int i = 0; i < 3; ++i) {
            const float v = channel(m, i);
            // A zero path gives sigmaTr 0 anyway; counting it would make the factor 0 and wipe out
            // the other channels.
            if (v != 0.0f && v < smallest) {
                smallest = v;
            }
        }
        // All paths stretch by one ratio, which keeps their proportions: (0.5, 1, 2) with radius 2
        // gives factor 0.25 and paths (2, 4, 8).
        if (smallest < radius) {
            factor = smallest / radius;
            for (int i = 0; i < 3; ++i) {
                channel(m, i) = guardedDiv(channel(m, i), factor);
            }
        }
        for (int i : {2, 0, 1}) {
            const float ap = lookupAlbedo(p, i, channel(a, i));
            channel(c.albedoPrime, i) = ap;
            const float tr = guardedDiv(1.0f, channel(m, i));
            channel(c.sigmaTr, i) = tr;
            // Solves sigmaTr = sqrt(3 sigmaA sigmaTPrime) for sigmaTPrime. With ap = 0.25 the root
            // is 1.5, so tr = 3 gives tp = 2, sigmaSPrime 0.5 and sigmaA 1.5.
            const float tp = guardedDiv(tr, std::sqrt(3.0f * std::max(1.0f - ap, 0.0f)));
            channel(c.sigmaTPrime, i) = tp;
            channel(c.sigmaSPrime, i) = tp * ap;
            channel(c.sigmaA, i) = tp - tp * ap;
        }
        derivedTerms(c, p);
        return factor;
    }
    if (mode == 1) {
        float largest = 0.0f;
        for (int i = 0; i < 3; ++i) {
            const float ai = channel(a, i);
            const float st = guardedDiv(scale, channel(b, i));
            channel(c.sigmaT, i) = st;
            channel(c.albedoPrime, i) = ai;
            const float tp =
                g < 0.999999f ? guardedDiv(st, ai / (1.0f - g) + std::max(1.0f - ai, 0.0f)) : 0.0f;
            channel(c.sigmaTPrime, i) = tp;
            channel(c.sigmaSPrime, i) = tp * ai;
            const float sa = std::max(tp - tp * ai, 0.0f);
            channel(c.sigmaA, i) = sa;
            const float tr = std::sqrt(3.0f * sa * tp);
            channel(c.sigmaTr, i) = tr;
            largest = std::max(largest, tr);
        }
        const float product = largest * radius;
        // Only sigmaTr is scaled; the other rows keep their values. A largest value of 0.5 with
        // radius 4 gives factor 0.5 and becomes 0.25, which is 1 / radius.
        if (product > 1.0f) {
            factor = 1.0f / product;
            c.sigmaTr = {c.sigmaTr.r * factor, c.sigmaTr.g * factor, c.sigmaTr.b * factor};
        }
        derivedTerms(c, p);
        // Must follow derivedTerms, which computes realizedReflectance; mode 0 keeps the given
        // colour instead.
        c.diffuseReflectance = c.realizedReflectance;
        return factor;
    }
    // Here a is scattering and b absorption; scale and radius are not read, so the factor stays 1.
    for (int i = 0; i < 3; ++i) {
        const float sa = channel(b, i);
        channel(c.sigmaA, i) = sa;
        channel(c.sigmaT, i) = channel(a, i);
        const float ss = (1.0f - g) * channel(a, i);
        channel(c.sigmaSPrime, i) = ss;
        const float tp = g < 0.999999f ? ss + sa : 0.0f;
        channel(c.sigmaTPrime, i) = tp;
        channel(c.sigmaTr, i) = std::sqrt(std::max(3.0f * sa * tp, 0.0f));
        channel(c.albedoPrime, i) = guardedDiv(ss, tp);
    }
    derivedTerms(c, p);
    c.diffuseReflectance = c.realizedReflectance;
    return factor;
}

float henyeyGreenstein(const FastSSS2Params& p, float c) {
    const float g = p.phaseG;
    const float d = 1.0f + g * g - 2.0f * g * c;
    // For c = 1, d is (1 - g)^2, so this catches g within about 0.001 of 1.
    if (d < 1e-6f) {
        return 0.0f;
    }
    return (1.0f - g * g) / std::sqrt(d * d * d);
}

Color dipoleProfile(const ScatterCoefficients& c, float r2) {
    Color out;
    for (int i = 0; i < 3; ++i) {
        const float zr = channel(c.zr, i), zv = channel(c.zv, i);
        // With no distance and no source depth dr would be 0, so the channel stays at its initial
        // value.
        if (r2 + zr * zr == 0.0f) {
            continue;
        }
        const float tr = channel(c.sigmaTr, i);
        const float dr = std::sqrt(r2 + zr * zr);
        const float dv = std::sqrt(r2 + zv * zv);
        const float real = zr * (1.0f + tr * dr) * std::exp(-tr * dr) / (dr * dr * dr);
        const float virt =
            dv > 0.0f ? zv * (1.0f + tr * dv) * std::exp(-tr * dv) / (dv * dv * dv) : 0.0f;
        const float rd = 0.25f * channel(c.albedoPrime, i) * (real + virt);
        // A tiny dr can have a cube that underflows to 0, for example 1e-16, making the quotient
        // infinite; such a channel becomes 0.
        channel(out, i) = std::isfinite(rd) ? std::max(0.0f, rd) : 0.0f;
    }
    return out;
}

void packIrradiance(const Color& e, uint8_t out[4]) {
    const float m = std::max({std::fabs(e.r), std::fabs(e.g), std::fabs(e.b)});
    out[0] = out[1] = out[2] = out[3] = 0;
    if (!std::isfinite(m) || double(m) < 1e-32) {
        return;
    }
    int ex = 0;
    const double f = std::frexp(double(m), &ex);
    // f is in [0.5, 1), so k is 128 / 2^ex and the largest component lands between 64 and 127 in
    // size, within a signed byte. (5, -2, 0.3) has ex = 3 and k = 16, giving 80, -32 (stored as
    // 224), 4 after truncation, and 131.
    const double k = f * 128.0 / double(m);
    out[0] = uint8_t(int8_t(int(double(e.r) * k)));
    out[1] = uint8_t(int8_t(int(double(e.g) * k)));
    out[2] = uint8_t(int8_t(int(double(e.b) * k)));
    out[3] = uint8_t(ex + 128);
}

} // namespace KUtils

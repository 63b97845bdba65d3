/*
 * Turns the two derivative vectors of a texture coordinate into a texel-space ellipse or box and
 * reads the mip levels that suit its size. The box, ellipse-axis and probe filters return a
 * finished colour through the buffer's own lookups. The EWA pair only fills the caller's
 * EwaLookupState: ewaSelectLevel writes the fractional level, the caller then sets levelIndex, and
 * ewaSetupEllipse reads that to write the scaled quadratic form and texel bounds. Nothing is kept
 * here between calls.
 */
#include "texture/buffers/filtered_lookup.h"

#include <climits>
#include <cmath>

namespace KUtils {

namespace {

constexpr float kLog2e = 1.442695f;

struct Ellipse {
    float ax, ay, bx, by, ah, bh, ch, f;
};

// The ellipse is ah * x * x + bh * x * y + ch * y * y = f in texels of a w by h image, and both
// scaled vectors end on it. Vectors (64, 0) and (0, 2) give ah = 4, ch = 4096, bh = 0 and f =
// 16384, from which axesOf gets 64 and 2. Zero vectors give f = 0, whose quotients are NaN, so
// callers must test the axes before using them.
Ellipse footprint(int w, int h, TexUV dx, TexUV dy, float s) {
    Ellipse e;
    e.ax = float(w) * dx.u * s;
    e.ay = float(h) * dx.v * s;
    e.bx = float(w) * dy.u * s;
    e.by = float(h) * dy.v * s;
    e.ah = e.ay * e.ay + e.by * e.by;
    e.ch = e.ax * e.ax + e.bx * e.bx;
    e.bh = -2.0f * (e.ax * e.ay + e.bx * e.by);
    e.f = e.ah * e.ch - e.bh * e.bh * 0.25f;
    return e;
}

// The semi-axes as the probe and ellipse-axis filters compute them.
void axesOf(const Ellipse& e, float* major, float* minor) {
    const float p = (e.ah + e.ch) / e.f;
    const float r =
        std::sqrt((e.bh / e.f) * (e.bh / e.f) + ((e.ah - e.ch) / e.f) * ((e.ah - e.ch) / e.f));
    *major = std::sqrt(2.0f / (p - r));
    *minor = std::sqrt(2.0f / (p + r));
}

bool fitsInt(double v) {
    return v >= double(INT_MIN) && v <= double(INT_MAX);
}

int floorMod(int a, int n) {
    const int r = a % n;
    return r < 0 ? r + n : r;
}

} // namespace

float usableGaussAlpha(float alpha) {
    return alpha > 0.0f && std::isfinite(alpha) ? alpha : 2.0f;
}

float usableMaxAnisotropy(float maxAnisotropy) {
    return maxAnisotropy >= 1.0f ? maxAnisotropy : 1.0f;
}

TexColor averageColor(MipMapBmpFloatBuf& buffer) {
    return buffer.getLevelTexel(0, 0, buffer.getNumLevels() - 1);
}

TexColor boxFilter(MipMapBmpFloatBuf& buffer, TexUV uv, TexUV dx, TexUV dy, int wrap) {
    const float fu =
        std::fmax(0.0f, std::fmax(dx.u, dy.u)) - std::fmin(0.0f, std::fmin(dx.u, dy.u));
    const float fv =
        std::fmax(0.0f, std::fmax(dx.v, dy.v)) - std::fmin(0.0f, std::fmin(dx.v, dy.v));
    return buffer.lookupTrilinear(uv, {fu, fv}, wrap);
}

TexColor ellipseAxisFilter(MipMapBmpFloatBuf& buffer, TexUV uv, TexUV dx, TexUV dy,
                           const FilterParams& params, int wrap) {
    const int w = buffer.getWidth(), h = buffer.getHeight();
    const Ellipse e = footprint(w, h, dx, dy, params.blur);
    // No v extent, or a zero blur, ends here at level 0. The test must come before the axes, whose
    // division by f = 0 would give the average colour instead.
    if (e.ah == 0.0f || std::isnan(e.ah)) {
        return buffer.lookupAtLevel(uv, 0, wrap);
    }
    if (!std::isfinite(e.f)) {
        return averageColor(buffer);
    }
    float major, minor;
    axesOf(e, &major, &minor);
    if (!std::isfinite(major) || !std::isfinite(minor)) {
        return averageColor(buffer);
    }
    major = major > 1.0f ? major : 1.0f;
    minor = minor > 1.0f ? minor : 1.0f;
    const float maxAniso = usableMaxAnisotropy(params.maxAnisotropy);
    // Past the limit the ellipse is made rounder with its area kept: axes 64 and 2 at a limit of
    // 16 become 45.25 and 2.83, and only the minor one is needed here.
    if (major / minor > maxAniso) {
        minor = std::sqrt(minor * maxAniso * major) / maxAniso;
    }
    return buffer.lookupTrilinear(uv, {minor / float(w), minor / float(h)}, wrap);
}

TexColor anisoMultiProbe(MipMapBmpFloatBuf& buffer, TexUV uv, TexUV dx, TexUV dy,
                         const FilterParams& params, int wrap) {
    const int w = buffer.getWidth(), h = buffer.getHeight();
    const Ellipse e = footprint(w, h, dx, dy, params.blur);
    if (!std::isfinite(e.f)) {
        return averageColor(buffer);
    }
    float major, minor;
    axesOf(e, &major, &minor);
    if (!std::isfinite(major) || !std::isfinite(minor)) {
        return averageColor(buffer);
    }
    // Half the angle of (ah - ch, bh) plus a quarter turn points along the major axis; for vectors
    // (64, 0) and (0, 2) it comes to 0, the u direction.
    const float phi = std::atan2(e.bh / e.f, (e.ah - e.ch) / e.f) * 0.5f + 1.5707964f;
    major = major > 1.0f ? major : 1.0f;
    minor = minor > 1.0f ? minor : 1.0f;
    const float maxAniso = usableMaxAnisotropy(params.maxAnisotropy);
    if (major / minor > maxAniso) {
        major = std::sqrt(minor * maxAniso * major);
        minor = major / maxAniso;
    }
    const float level = std::log(minor) * kLog2e;
    if (!(level < float(buffer.getNumLevels()))) {
        return averageColor(buffer);
    }
    // The count is held below kMaxProbes before it becomes an int (a huge maximum anisotropy
    // would otherwise give billions of probes).
    const float count = std::floor(2.0f * major / minor - 0.5f);
    const int n = count < float(kMaxProbes) ? int(count) : kMaxProbes;
    if (n <= 1) {
        return buffer.lookupTrilinear(
            uv, {std::fabs(dx.u) + std::fabs(dy.u), std::fabs(dx.v) + std::fabs(dy.v)}, wrap);
    }
    // For an odd n the outermost probes sit major - minor texels from the centre. With axes 45.25
    // and 2.83, n is 31 and the step is 2.83 texels.
    const float step = 2.0f * (major - minor) / float(n - 1);
    const float su = std::cos(phi) * step, sv = std::sin(phi) * step;
    const float ou = su / float(w), ov = sv / float(h);
    const float spread = su * su + sv * sv;
    const int i0 = int(std::floor(level));
    const float t = level - float(i0);
    const float alpha = usableGaussAlpha(params.gaussAlpha);
    float sum[4] = {0, 0, 0, 0};
    float total = 0.0f;
    const auto probe = [&](TexUV p, float weight) {
        const TexColor c0 = buffer.lookupAtLevel(p, i0, wrap);
        const TexColor c1 = buffer.lookupAtLevel(p, i0 + 1, wrap);
        for (int k = 0; k < 4; ++k) {
            sum[k] += weight * (c0[k] + t * (c1[k] - c0[k]));
        }
        total += weight;
    };
    // The centre is read once and the others in pairs, so an even n takes n + 1 probes. The
    // centre's weight is exp(0) = 1, which keeps total above zero for the division.
    for (int j = 0; j <= n / 2; ++j) {
        const float weight = std::exp(-alpha * float(j * j) * spread / (major * major));
        probe({uv.u + float(j) * ou, uv.v + float(j) * ov}, weight);
        if (j > 0) {
            probe({uv.u - float(j) * ou, uv.v - float(j) * ov}, weight);
        }
    }
    TexColor c;
    for (int k = 0; k < 4; ++k) {
        c[k] = sum[k] / total;
    }
    return c;
}

bool ewaSelectLevel(TexUV dx, TexUV dy, EwaLookupState& state) {
    MipMapBmpFloatBuf& b = *state.buffer;
    const Ellipse e = footprint(b.getWidth(), b.getHeight(), dx, dy, 1.0f);
    if (!std::isfinite(e.f)) {
        return false;
    }
    // These axes need no division by f, so a footprint without area still gives a level, unlike
    // with axesOf. The floor on minor below then keeps the ratio and the logarithm finite.
    const float r = std::sqrt((e.ah - e.ch) * (e.ah - e.ch) + e.bh * e.bh);
    const float major = std::sqrt((e.ah + e.ch + r) * 0.5f);
    float minor = std::sqrt((e.ah + e.ch - r) * 0.5f);
    if (!std::isfinite(major) || !std::isfinite(minor)) {
        return false;
    }
    minor = minor > 0.01f ? minor : 0.01f;
    const float maxAniso = usableMaxAnisotropy(state.maxAnisotropy);
    // Only the level gets coarser, since the ellipse itself is set up from the unlimited vectors:
    // 64 by 2 texels at a limit of 16 gives minor 4 and level 2.
    if (major / minor > maxAniso) {
        minor = major / maxAniso;
    }
    float level = std::log(minor) * kLog2e;
    const float last = float(b.getNumLevels() - 1);
    level = level > last ? last : (level > 0.0f ? level : 0.0f);
    state.level = level;
    return true;
}

bool ewaSetupEllipse(float u, float v, TexUV dx, TexUV dy, EwaLookupState& state) {
    MipMapBmpFloatBuf& b = *state.buffer;
    // The caller must have set levelIndex, gaussTable and blur by now. The state is written only
    // after the last check, so a refusal leaves it as it was.
    const int lw = b.getLevelWidths()[state.levelIndex];
    const int lh = b.getLevelHeights()[state.levelIndex];
    if ((lw < lh ? lw : lh) <= 2) {
        return false;
    }
    const float radius = state.gaussTable->radius, s = state.blur;
    const float ax = float(lw) * dx.u * s, ay = float(lh) * dx.v * s;
    const float bx = float(lw) * dy.u * s, by = float(lh) * dy.v * s;
    // Adding 1 keeps the ellipse at least a texel in radius, so zero derivatives give a unit
    // circle with f = 1.
    const float a = ay * ay + by * by + 1.0f, c = ax * ax + bx * bx + 1.0f;
    const float bb = -2.0f * (ax * ay + bx * by);
    const float f = a * c - bb * bb * 0.25f;
    const float uc = float(lw) * u - 0.5f, vc = float(lh) * v - 0.5f;
    // The cut-off ellipse reaches radius * sqrt(c) in u and radius * sqrt(a) in v. Zero
    // derivatives with radius 2.146 around texel 8 give bounds 5 and 11, a box of 7 by 7.
    const float hu = radius * std::sqrt(c), hv = radius * std::sqrt(a);
    // The bounds become ints only when they fit, and the box must stay of a size a lookup can
    // visit: a huge blur would otherwise hang the render.
    const double u0 = std::floor(double(uc - hu)), u1 = std::ceil(double(uc + hu));
    const double v0 = std::floor(double(vc - hv)), v1 = std::ceil(double(vc + hv));
    if (!(fitsInt(u0) && fitsInt(u1) && fitsInt(v0) && fitsInt(v1)) || !std::isfinite(f)) {
        return false;
    }
    if ((u1 - u0 + 1.0) * (v1 - v0 + 1.0) > double(kMaxEwaTexels)) {
        return false;
    }
    // At the cut-off the form equals radius * radius * f, so this factor maps it to 3000 there.
    const float k = 3000.0f / (radius * radius * f);
    state.coefA = a * k;
    state.coefB = bb * k;
    state.coefC = c * k;
    state.coefF = f * k;
    state.radius = radius;
    state.levelWidth = lw;
    state.levelHeight = lh;
    state.uCentre = uc;
    state.vCentre = vc;
    state.uFirst = int(u0);
    state.uLast = int(u1);
    state.vFirst = int(v0);
    state.vLast = int(v1);
    state.uFirstWrapped = floorMod(state.uFirst, lw);
    state.vFirstWrapped = floorMod(state.vFirst, lh);
    return true;
}

} // namespace KUtils

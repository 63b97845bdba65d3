/*
 * Evaluates, samples and lights a diffuse lobe from state that init fixes for one hit: the colour
 * already reduced by transparency, the corrected normal, the terminator roughness and the
 * Oren-Nayar coefficients. getBRDF must follow init, because it writes diffuseNormal and sideOne,
 * which evaluation, sampling and the normal channel read. Sampling takes two steps: getNewContext
 * spawns a context, then setupContext gives it a direction, density and weight. Densities are
 * relative to the uniform hemisphere, so cos / pi becomes 2 cos.
 */
#include "shader/bsdf/diffuse_brdf.h"

#include "core/fast_math.h"
#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "shader/bsdf/bsdf_output.h"
#include "shader/bsdf/shading_normal.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

constexpr float kTwoPi = 6.28318530718f;
// The diffuse channels: albedo, lit colour, raw lighting and its copies.
constexpr int kChannelAlbedo = 101;
constexpr int kChannelLit = 108;
constexpr int kChannelRawLight = 110;
constexpr int kChannelLitCopy = 129;
constexpr int kChannelRawLightCopy = 130;
constexpr uint32_t kChannelFlagNoLit = 0x4;

float clamp01(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}

Color clamp01(const Color& c) {
    return {clamp01(c.r), clamp01(c.g), clamp01(c.b)};
}

Color oneMinus(const Color& t) {
    // init adjusts transparency after clamping it, so the floor keeps a value above 1 from turning
    // into negative opacity.
    return {std::max(1.0f - t.r, 0.0f), std::max(1.0f - t.g, 0.0f), std::max(1.0f - t.b, 0.0f)};
}

Color mul(const Color& a, const Color& b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}

Vector crossOf(const Vector& a, const Vector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The terminator factor's form 1 / (sqrt((1 - g^2) / g^2 x r + 1) + 1); 0 below 1e-6.
float terminator(float g, float roughness) {
    // Written as a negated test so that NaN also yields 0, and so that g * g is never a vanishing
    // divisor below.
    if (!(g >= 1e-6f)) {
        return 0.0f;
    }
    // With roughness 0 this is 1/2 for each accepted g, which cancels the factor 2 in eval and
    // setupContext. A tilted base with g 0.8 and roughness 0.0703 gives 0.495.
    return 1.0f / (std::sqrt((1.0f - g * g) / (g * g) * roughness + 1.0f) + 1.0f);
}

} // namespace

void MyDiffuseBRDF::init(const Color& colour, const Color& transp, const KovaContext& ctx,
                         int sides, float roughness, int flag) {
    transparency = clamp01(transp);
    // Must come before the colour is scaled below, since that step uses the adjusted transparency.
    adjustTransparency3f(ctx, transparency);
    color = colour;
    const RenderSettings* s = ctx.renderer ? &ctx.renderer->settings : nullptr;
    if (!(ctx.rayFlags & 0x8) && s && s->colorExponentOn && s->colorExponent != 1.0f) {
        const Float4 lg = fastLog4({{color.r, color.g, color.b, 1.0f}});
        const float e = s->colorExponent;
        const Float4 p = fastExp4({{e * lg.v[0], e * lg.v[1], e * lg.v[2], 0.0f}});
        // A zero channel has no finite logarithm, so it is set to 0 directly. A channel of 0.5
        // with exponent 2.2 becomes 0.218.
        color = {color.r == 0.0f ? 0.0f : p.v[0], color.g == 0.0f ? 0.0f : p.v[1],
                 color.b == 0.0f ? 0.0f : p.v[2]};
    }
    // Opacity is applied after the exponent, so it scales the result linearly: 0.5 at transparency
    // 0.5 becomes 0.25 when no exponent applies.
    color = clamp01(mul(color, oneMinus(transparency)));
    normal = correctShadingNormal(ctx, ctx.shadingNormal, ctx.baseNormal);
    const float c = std::min(std::fabs(dot(ctx.baseNormal, normal)), 1.0f);
    // An eighth of the squared tangent between the two normals: a cosine of 0.8 gives 0.5625 x
    // 0.125 = 0.0703. Perpendicular normals take the upper limit instead of dividing by 0.
    terminatorRoughness = c > 0.0f ? clamp01((1.0f - c * c) / (c * c) * 0.125f) : 1.0f;
    if (ctx.normalFlipped) {
        normal = -normal;
    }
    useLightMIS = ctx.renderer && ctx.renderer->lightIntegrator->useLightMIS(ctx) ? 1 : 0;
    doubleSided = sides;
    diffuseFlag = flag;
    backSideAtSetup = ctx.backSide ? 1 : 0;
    // Forces setupContext to rebuild the frame. getBRDF need not clear this, because after one
    // init it can only ever select one normal.
    frameValid = 0;
    if (roughness > 0.0f) {
        // Past 1e30 the coefficients are their limits; r^2 overflowing would make them NaN.
        const float sq = std::min(roughness * roughness, 1e30f);
        orenNayarA = 1.0f - 0.5f * sq / (sq + 0.33f);
        orenNayarB = 0.45f * sq / (sq + 0.09f);
        orenNayar = true;
    } else {
        orenNayarA = 1.0f;
        orenNayarB = 0.0f;
        orenNayar = false;
        // A clearly negative roughness means Lambert about the direction to the viewer, replacing
        // the corrected and flipped normal. Values from -1e-6 to 0 keep that normal.
        if (roughness < -1e-6f) {
            normal = -ctx.rayDir;
        }
    }
}

BRDFSampler* MyDiffuseBRDF::getBRDF(int side) {
    if (!doubleSided) {
        if (side == 1) {
            return nullptr;
        }
        diffuseNormal = normal;
        sideOne = false;
        return this;
    }
    if (side == 0 && !backSideAtSetup) {
        diffuseNormal = normal;
        sideOne = false;
        return this;
    }
    if (side == 1 && backSideAtSetup) {
        diffuseNormal = -normal;
        sideOne = true;
        return this;
    }
    return nullptr;
}

Color MyDiffuseBRDF::getDiffuseColor(Color& m) {
    // Reads m before the next line attenuates it. With m 1, colour 0.25 and transparency 0.5 the
    // result is 0.25 and m leaves as 0.5.
    const Color out = m.r + m.g + m.b >= 1e-6f ? mul(m, color) : Color();
    m = mul(m, transparency);
    return out;
}

Color MyDiffuseBRDF::eval(const KovaContext& ctx, const Vector& l, Color& lightColor,
                          Color& unscaledLightColor, float p, int flags) {
    Color out;
    if (flags & kEvalDiffuse) {
        const Vector& n = diffuseNormal;
        const float cosL = std::clamp(dot(n, l), -1.0f, 1.0f);
        const float c = std::max(cosL, 0.0f);
        float f = 2.0f * c;
        // Below the horizon c is 0 and so is the whole term.
        if (orenNayar && c > 0.0f) {
            Vector v = -ctx.rayDir;
            float cosV = dot(n, v);
            // Seen from behind, the view vector is mirrored so that cosV is not negative and the
            // angle formulas below hold.
            if (cosV < 0.0f) {
                cosV = -cosV;
                v = ctx.rayDir;
            }
            cosV = std::min(cosV, 1.0f);
            // alpha = max(acos cosL, acos cosV) and beta = the min, both in [0, pi/2] here:
            // sin(alpha) and tan(beta) straight from the cosines, without the arc functions.
            const float cosAlpha = std::min(cosL, cosV), cosBeta = std::max(cosL, cosV);
            const float sinAlpha = std::sqrt(std::max(0.0f, 1.0f - cosAlpha * cosAlpha));
            // cosBeta is at least cosL, which is above 0 in this branch, so the division is
            // defined.
            const float tanBeta = std::sqrt(std::max(0.0f, 1.0f - cosBeta * cosBeta)) / cosBeta;
            const Vector vp = v - n * cosV, lp = l - n * cosL;
            const float m = std::sqrt(dot(vp, vp) * dot(lp, lp));
            const float cosPhi = m >= 1e-6f ? dot(vp, lp) / m : 1.0f;
            f = (sinAlpha * orenNayarB * tanBeta * std::max(cosPhi, 0.0f) + orenNayarA) * 2.0f * c;
        }
        if (useLightMIS) {
            // Power heuristic with exponent 2, taking f as the lobe's own density; for Lambert
            // that equals the density setupContext reports. With f and p both 1.6 half of f
            // remains, 0.8.
            f = f * p * p / (f * f + p * p);
        }
        // The base normal keeps the surface's side; a back side set up reads it negated.
        const Vector base = sideOne ? -ctx.baseNormal : ctx.baseNormal;
        // A light below the base normal gets 0 here even when the shading normal faces it.
        const float t = terminator(dot(base, l), terminatorRoughness);
        const float k = t * f;
        out = {k * lightColor.r * color.r, k * lightColor.g * color.g, k * lightColor.b * color.b};
    }
    // Runs whatever the flags are, and only after out has read the unattenuated light.
    lightColor = mul(lightColor, transparency);
    unscaledLightColor = mul(unscaledLightColor, transparency);
    return out;
}

KovaContext* MyDiffuseBRDF::getNewContext(KovaContext& ctx, int&, int kind) {
    if (kind == 0 || (ctx.backSide && (ctx.surfaceKind & 3) != 2)) {
        return nullptr;
    }
    return ctx.newSpawnContext(2, color, 0x8010, diffuseNormal, -1);
}

float MyDiffuseBRDF::setupContext(const KovaContext& rc, KovaContext& nc, float u, int kind) {
    if (kind == 0) {
        return 0.0f;
    }
    const bool sphere = (rc.surfaceKind & 3) == 2;
    Vector d;
    const float phi = kTwoPi * nc.getDMCParam(1);
    if (sphere) {
        const float z = 2.0f * u - 1.0f;
        const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
        d = {std::cos(phi) * r, std::sin(phi) * r, z};
        nc.sampleDensity = 0.5f;
    } else {
        if (!frameValid) {
            const Vector& n = diffuseNormal;
            // Picks the longer of two projections of n, so the normalisation never divides by a
            // length near 0 for a unit n. (0, 0, 1) gives frameU (-1, 0, 0).
            if (n.x * n.x + n.z * n.z > n.x * n.x + n.y * n.y) {
                frameU = Vector(-n.z, 0, n.x) * (1.0f / std::sqrt(n.x * n.x + n.z * n.z));
            } else {
                frameU = Vector(n.y, -n.x, 0) * (1.0f / std::sqrt(n.x * n.x + n.y * n.y));
            }
            frameV = crossOf(n, frameU);
            frameN = n;
            frameValid = 1;
        }
        // Cosine-weighted draw: u 0.64 gives cosT 0.8, sinT 0.6 and density 1.6.
        const float cosT = std::sqrt(u), sinT = std::sqrt(std::max(0.0f, 1.0f - u));
        d = frameU * (std::cos(phi) * sinT) + frameV * (std::sin(phi) * sinT) + frameN * cosT;
        nc.sampleDensity = 2.0f * std::sqrt(u);
        // The lobe follows the shading normal, so a draw can fall under the geometric surface.
        // Returning 0 rejects it, with a small tolerance at the horizon; NaN is rejected too.
        if (!(dot(d, rc.geomNormal) > -0.001f)) {
            return 0.0f;
        }
    }
    // h is the normal of the mirror that would turn rayDir into d, so the ray differentials are
    // reflected about it.
    const Vector h = safeNormalise(d - rc.rayDir);
    nc.dDdx = rc.dDdx - h * (2.0f * dot(h, rc.dDdx));
    nc.dDdy = rc.dDdy - h * (2.0f * dot(h, rc.dDdy));
    if (nc.parentContext) {
        nc.origin = nc.parentContext->hitPoint;
        nc.rayDir = nc.secondDir = d;
        nc.minDist = 0.0f;
        nc.maxDist = rc.renderer ? rc.renderer->settings.rayDistanceLimit() : 1e18f;
        nc.tMax = nc.maxDist;
        nc.hit = nc.parentContext->hit;
    }
    const float g = dot(rc.baseNormal, d);
    // The cosine is absent because the draws already follow it. With aligned normals the weight is
    // 2 x 1/2, the plain colour.
    const float w = 2.0f * terminator(g, terminatorRoughness);
    nc.spawnWeight = {w * color.r, w * color.g, w * color.b};
    return 1.0f;
}

void MyDiffuseBRDF::traceForward(KovaContext& ctx, bool doLighting) {
    const Color& t = transparency;
    // The transparency results are written before the early return, so an unlit call still leaves
    // them valid.
    ctx.resultTransparency = t;
    ctx.resultOpacity = oneMinus(t);
    ctx.resultAlphaTransparency = (t.r + t.g + t.b) / 3.0f;
    writeNormalChannel(ctx, diffuseNormal, 1.0f - (t.r + t.g + t.b) * 0.33333334f);
    const Color& w = ctx.rayWeight;
    if (!doLighting || w.r + w.g + w.b < 1e-6f || !ctx.renderer) {
        ctx.resultColor = Color();
        return;
    }
    const Color e = ctx.renderer->lightIntegrator->computeLighting(ctx, *this);
    ctx.resultColor = mul(e, color);
    accumulateLightSelect(ctx, color);
    auto* store = static_cast<RayChannelData*>(ctx.channelData);
    if (!store || !store->layout || ((ctx.surfaceKind & 3) == 2 && ctx.backSide)) {
        return;
    }
    // Raw lighting is scaled by opacity in place of colour: lighting 1 / pi at transparency 0.5
    // stores 0.5 / pi.
    const Color r = mul(e, oneMinus(t));
    const float raw[3] = {r.r, r.g, r.b};
    const float lit[3] = {ctx.resultColor.r, ctx.resultColor.g, ctx.resultColor.b};
    const float albedo[3] = {color.r, color.g, color.b};
    store->setChannel(kChannelRawLight, raw);
    store->setChannel(kChannelRawLightCopy, raw);
    // The flag holds back this one channel; its copy below is still written.
    if (!(ctx.renderer->channelFlags & kChannelFlagNoLit)) {
        store->setChannel(kChannelLit, lit);
    }
    store->setChannel(kChannelLitCopy, lit);
    store->setChannel(kChannelAlbedo, albedo);
}

} // namespace KUtils

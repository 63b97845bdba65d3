/*
 * Computes two opaque light responses: a power of the cosine about a stored normal, and a phase
 * function of the angle between light direction and ray. In both, eval scales the incoming light
 * by the lobe and the colour, then blacks out the caller's light, so nothing remains for a later
 * reader of it. traceForward passes the object to the renderer's light integrator and writes the
 * gathered light as a fully opaque result.
 */
#include "shader/bsdf/phase_brdf.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "shader/bsdf/bsdf_output.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

Color times(const Color& a, const Color& b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}

// Opaque: the light colours end here.
void endLight(Color& light, Color& unscaled) {
    light = Color();
    unscaled = Color();
}

void writeLit(KovaContext& ctx, const Color& colour) {
    ctx.resultColor = colour;
    ctx.resultTransparency = Color();
    ctx.resultOpacity = {1, 1, 1};
    ctx.resultAlphaTransparency = 0.0f;
}

} // namespace

Color DiffuseBRDF_roughness::getDiffuseColor(Color& m) {
    // The product is taken before m is cleared, since the caller's multiplier is both input and
    // output.
    const Color out = times(color, m);
    m = Color();
    return out;
}

Color DiffuseBRDF_roughness::eval(const KovaContext&, const Vector& l, Color& light,
                                  Color& unscaled, float p, int flags) {
    Color out;
    if (flags & kEvalDiffuse) {
        const float c = std::max(dot(normal, l), 0.0f);
        // The factor (2 - roughness) / 2 holds the hemisphere integral at pi as the lobe widens.
        // For c = 0.64 and roughness 0.5 this is 0.8 * 1.5 * 0.5 = 0.6.
        float f = std::pow(c, 1.0f - roughness) * (2.0f - roughness) * 0.5f;
        if (useLightMIS) {
            // Power heuristic against a competing density of 2c. With c = 0.8 and p = 1.6 both are
            // equal, so f is halved.
            f = f * p * p / (4.0f * c * c + p * p);
        }
        out = {f * color.r * light.r, f * color.g * light.g, f * color.b * light.b};
    }
    endLight(light, unscaled);
    return out;
}

void DiffuseBRDF_roughness::traceForward(KovaContext& ctx, bool doLighting) {
    writeNormalChannel(ctx, normal, 1.0f);
    if (!doLighting || !ctx.renderer) {
        writeLit(ctx, Color());
        return;
    }
    const Color e = ctx.renderer->lightIntegrator->computeLighting(ctx, *this);
    writeLit(ctx, times(color, e));
    accumulateLightSelect(ctx, color);
    auto* store = static_cast<RayChannelData*>(ctx.channelData);
    // The result colour is already written here; this exit leaves out just the extra channels.
    if (!store || !store->layout || ((ctx.surfaceKind & 3) == 2 && ctx.backSide)) {
        return;
    }
    const float raw[3] = {e.r, e.g, e.b};
    const float lit[3] = {ctx.resultColor.r, ctx.resultColor.g, ctx.resultColor.b};
    const float albedo[3] = {color.r, color.g, color.b};
    store->setChannel(110, raw);
    store->setChannel(130, raw);
    // Bit 0x4 holds back channel 108, while 129 takes the same value either way.
    if (!(ctx.renderer->channelFlags & 0x4)) {
        store->setChannel(108, lit);
    }
    store->setChannel(129, lit);
    store->setChannel(101, albedo);
}

Color PhaseFunctionBRDF::getDiffuseColor(Color& m) {
    const Color out = times(color, m);
    m = Color();
    return out;
}

Color PhaseFunctionBRDF::eval(const KovaContext& ctx, const Vector& l, Color& light,
                              Color& unscaled, float probLight, int flags) {
    Color out;
    if (flags & kEvalDiffuse) {
        // Without a medium g is 0, which makes p equal to 1 in all directions.
        const float g = medium ? medium->anisotropy() : 0.0f;
        const float cosT = dot(l, ctx.rayDir);
        const float t = g * g + 1.0f - 2.0f * g * cosT;
        // The smallest t is (1 - |g|)^2, so the guard avoids a near-zero division once |g| passes
        // about 0.999. For g = 0.5 straight ahead, t = 0.25 and p = 0.75 / 0.125 = 6.
        float p = t >= 1e-6f ? (1.0f - g * g) / std::sqrt(t * t * t) : 0.0f;
        if (ctx.renderer && ctx.renderer->lightIntegrator->useLightMIS(ctx)) {
            p = p * probLight * probLight / (probLight * probLight + 0.25f);
        }
        out = {p * light.r * color.r, p * light.g * color.g, p * light.b * color.b};
    }
    endLight(light, unscaled);
    return out;
}

void PhaseFunctionBRDF::traceForward(KovaContext& ctx, bool doLighting) {
    writeLit(ctx, doLighting && ctx.renderer
                      ? ctx.renderer->lightIntegrator->computeLighting(ctx, *this)
                      : Color());
}

} // namespace KUtils

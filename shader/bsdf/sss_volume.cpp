/*
 * Attenuates a ray along its way through the inside of an object and adds the light scattered into
 * it. set() stores one closure's inputs, and the coefficients are rebuilt from these copies at
 * each query, so it has to run before the subsurface medium is used. shadeSegment() first scales
 * the result already in the context, then adds single scattering gathered through a spawned
 * context, then multiple scattering computed from the parent context.
 */
#include "shader/bsdf/sss_volume.h"

#include "core/fast_math.h"
#include "core/ray_channel_data.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/thread_data.h"
#include "shader/bsdf/sss_bsdf.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

void GlassVolumeIOR::shadeSegment(KovaContext& ctx, float, float) {
    auto* store = static_cast<RayChannelData*>(ctx.channelData);
    if (store && store->layout) {
        const float clear[3] = {0.0f, 0.0f, 0.0f};
        store->setChannel(100, clear);
    }
}

void FastSSS2Volume::set(const FastSSS2Params& p, const Color& d, const Color& s, float sc, int m) {
    params = p;
    diffuse = d;
    scatter = s;
    scale = sc;
    mode = m;
    isSet = 1;
}

void FastSSS2Volume::coefficientsOf(ScatterCoefficients& c) const {
    initScatterCoefficients(c, params, diffuse, scatter, scale, 0.0f, mode);
}

Color FastSSS2Volume::getUnitTransmittance(const KovaContext&) {
    ScatterCoefficients c;
    coefficientsOf(c);
    // The smallest extinction gives the largest transmittance, and it serves for the three
    // channels: sigmaT (1, 2, 3) yields exp(-1), about 0.37, in each.
    const float v = std::exp(-std::min({c.sigmaT.r, c.sigmaT.g, c.sigmaT.b}));
    return {v, v, v};
}

void FastSSS2Volume::shadeSegment(KovaContext& ctx, float tStart, float tEnd) {
    ScatterCoefficients c;
    coefficientsOf(c);
    const bool shadow = (ctx.rayFlags & kRayShadow) != 0;
    const float dirLength = std::sqrt(dot(ctx.rayDir, ctx.rayDir));
    // The segment is measured in ray parameters, so a direction of length 2 turns 1 ... 3 into a
    // distance of 4. A reversed segment counts as 0.
    float d = std::max(tEnd - tStart, 0.0f) * (dirLength > 0.0f ? dirLength : 1.0f);
    if (!(d < 1e17f)) {
        d = 1e18f;
    }
    float m = 1.0f;
    if (shadow) {
        const float cs = std::fabs(dot(ctx.rayDir, ctx.shadingNormal));
        const float eta = params.ior;
        const float arg = 1.0f - guardedDiv(1.0f - cs * cs, eta * eta);
        // No refracted ray (grazing, eta below 1): nothing passes.
        if (!(arg > 0.0f) || eta == 0.0f) {
            ctx.resultColor = Color();
            return;
        }
        // d * cs is the depth along the normal, and dividing by the refracted cosine gives the
        // path along the bent ray. With an ior of 1 the two cosines cancel and d stays as it was.
        d = d * cs / std::sqrt(arg);
        m = cs;
    }
    Float4 x;
    x.v[0] = -c.sigmaT.r * d;
    x.v[1] = -c.sigmaT.g * d;
    x.v[2] = -c.sigmaT.b * d;
    x.v[3] = 0.0f;
    const Float4 e = fastExp4(x);
    const Color T{m * e.v[0], m * e.v[1], m * e.v[2]};
    ctx.resultColor = {ctx.resultColor.r * T.r, ctx.resultColor.g * T.g, ctx.resultColor.b * T.b};
    if (params.scatterMode < 2 || shadow) {
        return;
    }
    Color inscattered;
    LayerResults gathered;
    gathered.allocator = ctx.threadData ? &ctx.threadData->lighting : nullptr;
    if (std::max({c.halfSigmaS.r, c.halfSigmaS.g, c.halfSigmaS.b}) >= 1e-6f) {
        if (KovaContext* nc = ctx.newSameContext()) {
            nc->spawnKind = 1;
            nc->origin = ctx.origin + ctx.rayDir * tStart;
            nc->rayDir = nc->secondDir = ctx.rayDir;
            nc->rayFlags |= 0x1004;
            nc->contextFlags |= 0x20;
            nc->minDist = nc->tMin = 0.0f;
            nc->maxDist = nc->tMax = 1e18f;
            nc->hitDist = d;
            SSSSingleScatterSampler sampler(c, d, gathered.allocator);
            // The sample limit is the square of n: 8 subdivs allow 64. Clamping before the product
            // bounds it at 65536, and a negative value becomes 0.
            const int n = ctx.passKind == 3 || ctx.giDepth > 0 ? 1 : params.subdivs;
            runAdaptive(inscattered, sampler, ctx, nc,
                        std::clamp(n, 0, 256) * std::clamp(n, 0, 256), kSamplerTagScatter);
            sampler.layers.mergeInto(ctx);
            ctx.releaseContext(nc);
        }
    }
    if (params.scatterMode >= 4 && ctx.parentContext && ctx.giDepth == 0) {
        inscattered = [&] {
            const Color ms =
                FastSSS2BSDF::computeMultipleScattering(c, *ctx.parentContext, nullptr, ctx);
            return Color{inscattered.r + ms.r, inscattered.g + ms.g, inscattered.b + ms.b};
        }();
    }
    // The scattered light is added after the attenuation, so T does not dim it.
    ctx.resultColor = {ctx.resultColor.r + inscattered.r, ctx.resultColor.g + inscattered.g,
                       ctx.resultColor.b + inscattered.b};
}

} // namespace KUtils

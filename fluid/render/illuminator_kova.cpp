#include "fluid/render/illuminator_kova.h"

#include "fluid/render/volume_shading.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"

#include <cmath>

namespace TrnRender {

using KUtils::KovaContext;
using namespace TrnVolume;

void IlluminatorKova::bind(const KovaContext* ctx, const VolumeShader* volume,
                           const void* volumePrimitive) {
    m_ctx = ctx;
    m_volume = volume;
    rayKind &= kRayKindLookup | kRayKindLighting | kRayKindLightingCell; // the cache's own bits
    secondFlags = 0;
    factor = 1.0f;
    if (!ctx) {
        return;
    }
    const uint64_t t = ctx->rayFlags;
    uint32_t f = 0;
    if (ctx->giDepth != 0) {
        f |= 0x8 | kIllumLightPath;
    }
    if (ctx->passKind == 3) {
        f |= kIllumLightPath;
    }
    if (volumePrimitive && ctx->originatingPrimitive == volumePrimitive) {
        f |= kIllumOwnPrimitive;
    }
    if (t & 0x20) {
        f |= kIllumRayBit20;
    }
    if (t & 0x40000) {
        f |= kIllumRayBit40000;
    }
    if (t & 0x1000) {
        f |= kIllumRayBit1000;
    }
    if (t & KUtils::kRayShadow) {
        f |= kIllumShadow;
    }
    if (f & (kIllumRayBit20 | kIllumLightPath)) {
        f |= kIllumFromEffectRay;
    }
    rayKind |= f;
    if ((t & KUtils::kRayCamera) && ctx->rayDepth == 0) {
        secondFlags |= kIllumCameraDepth0;
    }
    if (t & KUtils::kRayReflect) {
        secondFlags |= kIllumReflection;
    }
    if (t & KUtils::kRayRefract) {
        secondFlags |= kIllumRefraction;
    }
    threadIndex = ctx->getThreadData() ? int(ctx->getThreadData()->threadIndex()) : 0;
    // The march leaves the sample's diffuse colour for the shade.
    requestMask |= kIllumDiffuse;
}

AColor& IlluminatorKova::gatherLight(AColor& out, const Vector& p, const AColor& diffuse, void*,
                                     void*) {
    out = AColor{};
    KovaContext* shading = const_cast<KovaContext*>(m_ctx);
    KUtils::KovaRenderer* core = shading ? shading->getKovaCore() : nullptr;
    if (!core || !core->lightIntegrator || !m_volume) {
        return out;
    }
    KovaContext* light = shading->newSameContext();
    if (!light) {
        return out;
    }
    GridTM g2w;
    m_volume->gridToWorldTMAt(shading->shutterTime, g2w);
    light->hitPoint = g2w.apply(p);
    Vector n = -shading->rayDir;
    const float len = length(n);
    light->shadingNormal = len > 0.0f ? n * (1.0f / len) : Vector{0, 0, 1};
    light->geomNormal = light->shadingNormal;
    light->baseNormal = light->shadingNormal;
    light->flags |= 0x20; // no facing test: a volume sample has no side
    light->rayFlags = shading->rayFlags | 0x808000;
    light->rayDepth = shading->rayDepth;
    light->giDepth = shading->giDepth;
    light->shutterTime = shading->shutterTime;
    light->pixel[0] = shading->pixel[0];
    light->pixel[1] = shading->pixel[1];
    light->sampleIndex = shading->sampleIndex;
    for (int k = 0; k < 3; ++k) {
        light->marker[k] = KUtils::kNoVolumeMarker[k];
    }
    MyWhiteBRDF brdf;
    brdf.diffuse = {diffuse.r, diffuse.g, diffuse.b};
    brdf.giScatter = m_volume->params.brdfScatter;
    brdf.noGiScatter = m_volume->params.brdfScatterNoGI;
    brdf.scatter = (rayKind & (kIllumOwnPrimitive | kIllumRayBit20)) ? 1 : 0;
    const KUtils::Color c = core->lightIntegrator->computeLighting(*light, brdf);
    shading->releaseContext(light);
    out = {c.r, c.g, c.b, c.b};
    return out;
}

} // namespace TrnRender

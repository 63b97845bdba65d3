// The core's shading loop.
//
// trace(ctx): the context's ray is intersected (window [tMin, tMax], its shutter time); a miss
// leaves the background for camera rays and black otherwise. On a hit the hit record is filled,
// the context takes the hit (normals turned towards the ray, backSide set) and the hit's
// shadeable shades it: the mesh's material from the core's table, else slot 9 of the module
// primitive (or the shadeable the primitive wrote into the query), else the default material.
// Rays beyond the depth limit (settings maxDepth, default 5) are not traced.
//
// The core's shade of its own materials (shadeWithBSDF): bsdf = newBSDF, brdf =
// bsdf->getBRDF(backSide), result = emission (getSelfIllumination) + direct light (the light
// integrator) + brdf->traceForward(ctx), then deleteBSDF.
//
// traceForward's default: n = getSampleCount draws; draw i takes nc = getNewContext(ctx, id,
// kind), u = getDMCParam(ctx, 3 + 2i) and w = setupContext(ctx, nc, u, kind); a finite positive
// w traces nc and adds getDimmedColor(nc->resultColor * nc->spawnWeight) * w / n; NaN or negative
// weights are dropped and counted. Every spawned context is released.
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

Color add(Color a, Color b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
Color mul(Color a, Color b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
Color scale(Color a, float s) {
    return {a.r * s, a.g * s, a.b * s};
}

std::atomic<uint64_t> gDroppedDraws{0};

} // namespace

uint64_t droppedDraws() {
    return gDroppedDraws.load();
}

Shadeable* KovaRenderer::shadeableOf(const KovaContext& ctx) const {
    if (ctx.hit.mesh >= 0) {
        auto it = meshMaterials_.find(ctx.hit.mesh);
        return it != meshMaterials_.end() ? it->second : defaultMaterial;
    }
    if (ctx.hit.shadeable) {
        return ctx.hit.shadeable;
    }
    if (ctx.hit.primitive) {
        if (Shadeable* s = ctx.hit.primitive->getShadeable()) {
            return s;
        }
    }
    return defaultMaterial;
}

void KovaRenderer::trace(KovaContext& ctx) {
    ctx.resultColor = Color();
    ctx.resultTransparency = Color();
    ctx.resultOpacity = Color{1, 1, 1};
    if (ctx.rayDepth > maxDepth()) {
        return;
    }
    RaycastQuery q;
    q.setRay(ctx.origin, ctx.rayDir, ctx.tMin, ctx.tMax);
    q.time = ctx.shutterTime;
    q.threadIndex = ctx.threadData ? ctx.threadData->threadIndex() : 0;
    q.raySerial = ctx.threadData ? ctx.threadData->nextRaySerial() : 0;
    q.rayFlags = ctx.rayFlagByte;
    q.context = &ctx;
    ctx.raySerial = q.raySerial;
    if (ctx.threadData) {
        ++ctx.threadData->rayStatistics;
    }
    int result = scene.intersect(q);
    if (!result) {
        ctx.setRayResult(0, HitRecord());
        if (ctx.rayFlags & kRayCamera) {
            ctx.resultColor = background;
            ctx.resultOpacity = Color();
        }
        return;
    }
    HitRecord record;
    scene.fillHitRecord(q, record);
    ctx.setRayResult(result, record);
    if (Shadeable* s = shadeableOf(ctx)) {
        s->shade(ctx);
    }
}

Color KovaRenderer::traceShadow(KovaContext& ctx, Vector dir, float dist) {
    RaycastQuery q;
    // Off the surface by the point's own scale; short of the light by a relative margin.
    float scale = std::max(
        {std::fabs(ctx.hitPoint.x), std::fabs(ctx.hitPoint.y), std::fabs(ctx.hitPoint.z), 1.0f});
    q.setRay(ctx.hitPoint, dir, 1e-4f * scale, dist * (1.0f - 1e-5f));
    q.time = ctx.shutterTime;
    q.threadIndex = ctx.threadData ? ctx.threadData->threadIndex() : 0;
    q.raySerial = ctx.threadData ? ctx.threadData->nextRaySerial() : 0;
    q.context = &ctx;
    return scene.occluded(q) ? Color() : Color{1, 1, 1};
}

KovaContext* BRDFSampler::getNewContext(KovaContext& ctx, int& id, int kind) {
    return ctx.newSpawnContext(kind, ctx.rayWeight, kRayGI | kRaySpawned, ctx.shadingNormal, -1);
}

void BRDFSampler::traceForward(KovaContext& ctx, bool traceDiffuse) {
    int n = getSampleCount(ctx);
    if (n <= 0) {
        return;
    }
    Color sum;
    for (int i = 0; i < n; ++i) {
        int id = i;
        KovaContext* nc = getNewContext(ctx, id, 0);
        if (!nc) {
            continue;
        }
        nc->sampleSequenceIndex = 3 + 2 * i;
        float u = ctx.getDMCParam(3 + 2 * i);
        float w = setupContext(ctx, *nc, u, 0);
        if (std::isnan(w) || w < 0.0f || std::isinf(w)) {
            gDroppedDraws.fetch_add(1, std::memory_order_relaxed);
        } else if (w > 0.0f) {
            nc->trace();
            Color traced = mul(nc->resultColor, nc->spawnWeight);
            sum = add(sum, scale(getDimmedColor(ctx, traced), w));
        }
        ctx.releaseContext(nc);
    }
    ctx.resultColor = add(ctx.resultColor, scale(sum, 1.0f / float(n)));
}

void shadeWithBSDF(KovaContext& ctx, BSDFInterface& source) {
    BSDFSampler* bsdf = source.newBSDF(ctx, 0);
    if (!bsdf) {
        return;
    }
    BRDFSampler* brdf = bsdf->getBRDF(ctx.backSide ? 1 : 0);
    if (brdf) {
        ctx.resultColor = brdf->getSelfIllumination(ctx);
        if (ctx.renderer && ctx.renderer->lightIntegrator) {
            ctx.resultColor =
                add(ctx.resultColor, ctx.renderer->lightIntegrator->computeLighting(ctx, *brdf));
        }
        bool diffuse = ctx.renderer ? ctx.renderer->settings.gi : true;
        brdf->traceForward(ctx, diffuse);
        ctx.resultTransparency = brdf->getTransparency(ctx);
    }
    source.deleteBSDF(ctx, bsdf);
}

} // namespace KUtils

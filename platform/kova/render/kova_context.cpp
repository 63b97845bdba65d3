/*
 * Carries one ray's state through its life: a context is taken from the thread's pool, linked by
 * init, given its parent's state by initSpawnContext, traced, and filled by setRayResult. Tracing,
 * shadows and direct light are handed to the renderer, with neutral answers when there is none. A
 * child starts at its parent's hit point and copies the volume stack, so opening or closing
 * volumes in it leaves the parent's alone. Init must come before the spawn setup, because it
 * clears everything.
 */
#include "platform/kova/render/kova_context.h"

#include "platform/kova/render/renderer.h"
#include "platform/kova/render/sampler.h"
#include "platform/kova/render/thread_data.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace KUtils {

float KovaContext::getDMCParam(int dim) const {
    return DMCSampler::getDMCParam(*this, dim);
}

void KovaContext::trace() {
    if (renderer) {
        renderer->trace(*this);
    }
}

Color KovaContext::traceShadow(Vector dir, float dist) {
    return renderer ? renderer->traceShadow(*this, dir, dist) : Color{1, 1, 1};
}

// Built as a sibling, from the same parent. A context without a parent passes itself to
// initSpawnContext to have state to copy, so depth and parent link are put back afterwards;
// otherwise the copy would sit one level deeper.
KovaContext* KovaContext::newSameContext() {
    if (!threadData) {
        return nullptr;
    }
    KovaContext* nc = threadData->acquireContext(true);
    nc->init(threadData, renderer);
    nc->initSpawnContext(parentContext ? parentContext : this, spawnKind, rayWeight, rayFlags);
    nc->rayDepth = rayDepth;
    nc->parentContext = parentContext;
    return nc;
}

KovaContext* KovaContext::newSpawnContext(int kind, Color weight, uint64_t spawnRayFlags,
                                          Vector vector, int index) {
    if (!threadData) {
        return nullptr;
    }
    KovaContext* nc = threadData->acquireContext(true);
    nc->init(threadData, renderer);
    nc->initSpawnContext(this, kind, weight, spawnRayFlags);
    nc->rayDir = nc->secondDir = nc->rayVector = vector;
    nc->spawnWeight = weight;
    // Replaces the plain weight initSpawnContext stored with the product along the path: a ray of
    // weight 0.5 spawning with 0.4 gives a child of 0.2, while spawnWeight stays 0.4.
    nc->rayWeight = {rayWeight.r * weight.r, rayWeight.g * weight.g, rayWeight.b * weight.b};
    return nc;
}

void KovaContext::releaseContext(KovaContext* context) {
    if (context && threadData) {
        threadData->releaseContext(context);
    }
}

void KovaContext::flipNormal() {
    shadingNormal = -shadingNormal;
    geomNormal = -geomNormal;
    baseNormal = -baseNormal;
    backSide = !backSide;
}

bool KovaContext::openVolume(void* key) {
    KovaVolume* v = renderer ? renderer->volumes.find(key) : nullptr;
    if (!v) {
        if (renderer) {
            renderer->countVolumeMiss();
        }
        return false;
    }
    return pushVolume(v);
}

Color KovaContext::evalBSDF(BRDFSampler& brdf) {
    if (!renderer || !renderer->lightIntegrator) {
        return Color();
    }
    Color out;
    renderer->lightIntegrator->lightBRDF(out, *this, brdf);
    return out;
}

// The search stops above index 0, since the outermost volume has nothing round it. With A then B
// open, B answers A and A answers null.
KovaVolume* KovaContext::currentVolume(const KovaVolume* v) const {
    for (int i = volumeCount - 1; i > 0; --i) {
        if (volumes[i] == v) {
            return volumes[i - 1];
        }
    }
    return nullptr;
}

void KovaContext::setCurrentVolume(KovaVolume* v) {
    if (volumeCount == 0) {
        if (v) {
            pushVolume(v);
        }
        return;
    }
    if (v) {
        volumes[volumeCount - 1] = v;
        // The new volume was not entered through the old one's surface, so that material must not
        // stay with it.
        volumeMaterials[volumeCount - 1] = nullptr;
    } else {
        --volumeCount;
        volumes[volumeCount] = nullptr;
        volumeMaterials[volumeCount] = nullptr;
    }
}

bool KovaContext::pushVolume(KovaVolume* v, const void* material) {
    if (!v) {
        return false;
    }
    if (volumeCount >= kMaxOpenVolumes) {
        if (renderer) {
            renderer->countVolumeMiss();
        }
        return false;
    }
    volumeMaterials[volumeCount] = material;
    volumes[volumeCount++] = v;
    return true;
}

// Volumes may overlap and close out of order, so the entry need not be the innermost: closing A in
// A, B, C leaves B, C. Both arrays shift together to keep each volume with its material.
bool KovaContext::popVolume(KovaVolume* v) {
    for (int i = volumeCount - 1; i >= 0; --i) {
        if (volumes[i] == v) {
            for (int k = i; k + 1 < volumeCount; ++k) {
                volumes[k] = volumes[k + 1];
                volumeMaterials[k] = volumeMaterials[k + 1];
            }
            --volumeCount;
            volumes[volumeCount] = nullptr;
            volumeMaterials[volumeCount] = nullptr;
            return true;
        }
    }
    return false;
}

KovaContext::KovaContext(KovaThreadData* thread, KovaRenderer* core)
    : lightSelectLayers(thread ? thread->lightSelectLayers() : nullptr),
      lightSelectStamp(thread ? thread->nextLightSelectStamp() : 0),
      lightAllocator(thread ? &thread->lighting : nullptr), renderer(core), threadData(thread),
      threadDataIndex(thread ? thread->threadDataIndex() : 0),
      renderSequence(core ? core->renderSequence : nullptr) {}

// The clear comes first, as it would wipe the links set after it. The fresh stamp keeps layer
// records filled for an earlier context from counting as this one's.
void KovaContext::init(KovaThreadData* thread, KovaRenderer* core) {
    clear();
    threadData = thread;
    renderer = core;
    threadDataIndex = thread ? thread->threadDataIndex() : 0;
    lightSelectLayers = thread ? thread->lightSelectLayers() : nullptr;
    lightSelectStamp = thread ? thread->nextLightSelectStamp() : 0;
    lightAllocator = thread ? &thread->lighting : nullptr;
    renderSequence = core ? core->renderSequence : nullptr;
}

void accumulateLightSelect(KovaContext& ctx, const Color& colour) {
    // Only the low two bits choose, so a surfaceKind of 6 also takes layer 0.
    const int k = (ctx.surfaceKind & 3) == 2 ? 0 : ctx.lightSelectLayer;
    if (!ctx.lightSelectLayers || k < 0 || k >= kLightSelectLayers) {
        return;
    }
    const LightSelectLayerRecord& record = ctx.lightSelectLayers[k];
    // Stamp 0 means none: a blank record and a context without a thread both carry it, and would
    // otherwise match.
    if (record.stamp != ctx.lightSelectStamp || ctx.lightSelectStamp == 0) {
        return;
    }
    const Color m{ctx.lightSelectMult.r * colour.r, ctx.lightSelectMult.g * colour.g,
                  ctx.lightSelectMult.b * colour.b};
    for (int i = 0; i < 64; ++i) {
        const uint64_t bit = uint64_t(1) << i;
        if (!(record.lightMask & bit) || !(ctx.enabledChannelMask & bit)) {
            continue;
        }
        const Color& c = record.colours[i];
        const float value[3] = {c.r * m.r, c.g * m.g, c.b * m.b};
        // The array is taken only once an entry is really to be filed, so a context with nothing
        // enabled takes none.
        if (!ctx.lightingResults) {
            if (!ctx.lightAllocator) {
                return; // nowhere to file
            }
            ctx.lightingResults = ctx.lightAllocator->newLightingResults();
        }
        float* e = ctx.lightingResults + i * 4;
        // The written bit decides between storing and adding, so the array's earlier contents
        // never matter. Two filings of 0.2 leave 0.2, then 0.4.
        const bool had = (ctx.writtenChannelMask & bit) != 0;
        for (int j = 0; j < 3; ++j) {
            e[j] = had ? e[j] + value[j] : value[j];
        }
        ctx.writtenChannelMask |= bit;
    }
}

void KovaContext::setEnvironmentOverride(TextureInterface* tex, int priority, int spawnedOnly) {
    // Null drops only the override set here; one inherited on the ray stays in envOverride and
    // still reaches the spawns.
    if (!tex) {
        spawnOverride = nullptr;
        spawnOverrideOnly = true;
        return;
    }
    // An equal priority replaces: with 5 in force, 4 is refused and 5 is taken.
    if (envOverride && envOverridePriority > priority) {
        return; // a higher one is in force on the ray
    }
    spawnOverride = tex;
    spawnOverridePriority = priority;
    spawnOverrideOnly = spawnedOnly != 0;
}

void KovaContext::clear() {
    // One copy from a blank context, not a blank built for every clear and then copied.
    static const KovaContext blank;
    // Saved because the copy overwrites them; the other links, such as the light-select stamp and
    // allocator, stay blank until init sets them.
    KovaThreadData* thread = threadData;
    KovaRenderer* core = renderer;
    *this = blank;
    threadData = thread;
    renderer = core;
}

void KovaContext::setRay(Vector rayOrigin, Vector dir, float near, float far) {
    origin = rayOrigin;
    rayDir = secondDir = rayVector = dir;
    tMin = near;
    tMax = far;
    hasHit = false;
}

void KovaContext::setRayResult(int kind, const HitRecord& record) {
    // On a miss only hasHit and hitDist change, so the other hit fields may hold older values and
    // hasHit has to be asked first.
    hasHit = kind != 0;
    if (!hasHit) {
        hitDist = 1e18f;
        return;
    }
    hit = record;
    hitDist = record.hitDistance;
    hitPoint = record.point;
    geomNormal = record.geometricNormal;
    shadingNormal = record.shadingNormal;
    backSide = dot(geomNormal, rayDir) > 0.0f;
    normalFlipped = 0;
    baseNormal = shadingNormal;
    // Through the surface, away from the side the ray came from, by the spawns' offset.
    const float scale =
        std::max({std::fabs(hitPoint.x), std::fabs(hitPoint.y), std::fabs(hitPoint.z), 1.0f});
    // The offset grows with the largest coordinate because float spacing does: at 200 it is 0.02,
    // and near the origin the floor of 1 keeps it at 0.0001.
    transmitOrigin = hitPoint + (backSide ? geomNormal : -geomNormal) * (1e-4f * scale);
    shadeData = record.shadeData;
    shadeInstance = record.shadeInstance;
}

// The parent's hit must be set by now, as its hitPoint becomes the origin. The direction is left
// to the caller. Without a parent only the four fields set first are written.
void KovaContext::initSpawnContext(KovaContext* parent, int kind, Color weight,
                                   uint64_t spawnRayFlags) {
    parentContext = parent;
    spawnKind = kind;
    rayFlags = spawnRayFlags;
    rayWeight = weight;
    if (!parent) {
        return;
    }
    rayDepth = parent->rayDepth + 1;
    // Counts just the GI rays on the path, while rayDepth counts every spawn.
    giDepth = parent->giDepth + ((spawnRayFlags & kRayGI) ? 1 : 0);
    for (int k = 0; k < 3; ++k) {
        marker[k] = parent->marker[k];
    }
    shutterTime = parent->shutterTime;
    setTime(parent->getTime());
    pixel[0] = parent->pixel[0];
    pixel[1] = parent->pixel[1];
    sampleIndex = parent->sampleIndex;
    imageSample[0] = parent->imageSample[0];
    imageSample[1] = parent->imageSample[1];
    origin = parent->hitPoint;
    // Off the surface the ray leaves, by the point's own scale.
    float scale = std::max({std::fabs(origin.x), std::fabs(origin.y), std::fabs(origin.z), 1.0f});
    tMin = 1e-4f * scale;
    tMax = maxDist;
    dPdx = parent->dPdx;
    dPdy = parent->dPdy;
    dDdx = parent->dDdx;
    dDdy = parent->dDdy;
    contextFlags = parent->contextFlags & ~kContextChannelData; // spawns carry no store
    rayFlagByte = parent->rayFlagByte;
    volumeCount = parent->volumeCount;
    for (int k = 0; k < volumeCount; ++k) {
        volumes[k] = parent->volumes[k];
        volumeMaterials[k] = parent->volumeMaterials[k];
    }
    enabledChannelMask = parent->enabledChannelMask;
    // An override set at the parent for its spawns wins over the one the parent itself travels
    // under, and from here on passes down as the child's own.
    if (parent->spawnOverride) {
        envOverride = parent->spawnOverride;
        envOverridePriority = parent->spawnOverridePriority;
    } else {
        envOverride = parent->envOverride;
        envOverridePriority = parent->envOverridePriority;
    }
    lightColor = parent->lightColor;
    inheritedState = parent->inheritedState & 1u;
    std::copy(std::begin(parent->superSamples), std::end(parent->superSamples),
              std::begin(superSamples));
    std::copy(std::begin(parent->sampleExtra), std::end(parent->sampleExtra),
              std::begin(sampleExtra));
}

void KovaContext::setReflectDerivs(const KovaContext& src, KovaContext& nc, Vector dir, int mode,
                                   float value) {
    const float len = std::sqrt(dot(dir, dir));
    // Written as a negation so that a NaN length is caught too; nc is then left untouched.
    if (!(len > 0.0f) || !std::isfinite(len)) {
        return;
    }
    dir = dir * (1.0f / len);
    nc.rayDir = dir;
    nc.dPdx = src.dPdx;
    nc.dPdy = src.dPdy;
    // A unit direction can only change at right angles to itself, so the part along dir is
    // removed.
    auto across = [&](Vector v) { return v - dir * dot(v, dir); };
    switch (mode) {
    case kDerivsMirror: {
        // r = d - 2 (d.n) n with a constant normal: dr = dd - 2 (dd.n) n.
        const Vector n = src.shadingNormal;
        // With n = (0, 1, 0), a change of (0.1, 0.1, 0) becomes (0.1, -0.1, 0).
        nc.dDdx = src.dDdx - n * (2.0f * dot(src.dDdx, n));
        nc.dDdy = src.dDdy - n * (2.0f * dot(src.dDdy, n));
        break;
    }
    case kDerivsShadow: {
        // Every ray of the footprint ends at the one point value along dir.
        const float d = value > 0.0f && std::isfinite(value) ? value : 1e18f;
        // The change in direction cancels the offset at the origin over the distance d: an offset
        // of 0.2 with d = 10 gives -0.02 per unit, and 0.2 - 10 * 0.02 = 0.
        nc.dDdx = across(src.dPdx) * (-1.0f / d);
        nc.dDdy = across(src.dPdy) * (-1.0f / d);
        nc.maxDist = nc.tMax = d;
        break;
    }
    default:
        nc.dDdx = across(src.dDdx);
        nc.dDdy = across(src.dDdy);
        nc.maxDist = nc.tMax = value > 0.0f ? value : 1e18f;
        break;
    }
}

} // namespace KUtils

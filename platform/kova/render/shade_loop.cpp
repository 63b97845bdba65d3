// The core's shading loop.
//
// trace(ctx): the context's ray is intersected (window [tMin, tMax], its shutter time); a miss
// leaves the background for camera rays and the environment for every other ray that leaves
// the scene (tMax unbounded). On a hit the hit record is filled,
// the context takes the hit (normals turned towards the ray, backSide set) and the hit's
// shadeable shades it: the mesh's material from the core's table, else slot 9 of the module
// primitive (or the shadeable the primitive wrote into the query), else the default material.
// Rays beyond the depth limit (settings maxDepth, default 5) are not traced.
//
// Ray identity: a fresh ray (camera, spawned, shadow) takes a new serial from its thread as its
// rayId (never 0); a continuation keeps its ray's serial and rayId, so a primitive's record of
// the ray is found again behind a transparent hit. A shadow query carries a shadow context of its
// own (depth + 1, type 0x8) rather than the shading context.
//
// Transparency: when the shade leaves a non-black resultTransparency T, the same ray goes on
// from the hit (tMin = the hit distance; for the core's triangles a relative 1e-5 beyond it)
// and result = colour + T x behind, up to settings.maxTransparencyLevels (deeper stacks stop,
// counted). Shadow rays multiply by each transparent hit's getBSDFTransparency in the same way.
//
// Volumes (volume.h): a transmitted ray enters or leaves the volume of the surface it starts on;
// after the ray's result is known every open volume shades the ray's segment.
//
// The core's shade of its own materials (shadeWithBSDF): bsdf = newBSDF, brdf =
// bsdf->getBRDF(backSide), the surface's volume = bsdf->getVolume, result = emission
// (getSelfIllumination) + direct light (the light integrator) + brdf->traceForward(ctx), then
// deleteBSDF.
//
// traceForward's default: n = getSampleCount draws; draw i takes nc = getNewContext(ctx, id,
// kind), u = getDMCParam(ctx, 3 + 2i) and w = setupContext(ctx, nc, u, kind); a finite positive
// w traces nc and adds getDimmedColor(nc->resultColor * nc->spawnWeight) * w / n; NaN or negative
// weights are dropped and counted. Then, while GI is on for the context (settings.gi and giDepth
// below settings.giDepth) and getDiffuseColor is not black, settings.giSamples diffuse spawns
// (type 0x10), cosine-distributed about getDiffuseNormal, each weighted by the diffuse colour.
// Every spawned context is released.
//
// MIS: a BRDF's light samples come with the light's density, which its eval weighs against its
// own (useLightMIS); a ray a BSDF draws adds the lights it passes (they are not geometry) and,
// when it leaves the scene, the dome lights, each times the power heuristic on the draw's
// sampleDensity, and an emitting mesh it hits shows its emission times the same weight
// (LightIntegrator, renderer.h). The core's diffuse spawns draw cosine directions (density
// 2 cos); those of a volume sample's indirect light (evalIndirect) take no direct light, which
// the volume's own light samples and draws estimate.
#include "platform/kova/render/shade_loop.h"
#include "core/ray_channel_data.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/sampler.h"
#include "platform/kova/render/thread_data.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace KUtils {

namespace {

constexpr float kPi = 3.14159265358979f;

Color add(Color a, Color b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
Color mul(Color a, Color b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
Color scale(Color a, float s) {
    return {a.r * s, a.g * s, a.b * s};
}
bool isBlack(Color c) {
    return c.r == 0.0f && c.g == 0.0f && c.b == 0.0f;
}

Vector normalised(Vector v) {
    float l = std::sqrt(dot(v, v));
    return l > 0.0f ? v * (1.0f / l) : v;
}

Vector cosineAbout(Vector n, float u1, float u2) {
    Vector t = std::fabs(n.x) > 0.5f ? Vector(0, 1, 0) : Vector(1, 0, 0);
    Vector b1 =
        normalised(Vector(n.y * t.z - n.z * t.y, n.z * t.x - n.x * t.z, n.x * t.y - n.y * t.x));
    Vector b2(n.y * b1.z - n.z * b1.y, n.z * b1.x - n.x * b1.z, n.x * b1.y - n.y * b1.x);
    float r = std::sqrt(u1), phi = 2.0f * kPi * u2;
    float z = std::sqrt(std::max(0.0f, 1.0f - u1));
    return normalised(b1 * (r * std::cos(phi)) + b2 * (r * std::sin(phi)) + n * z);
}

// The mean radiance over count cosine directions about normal from ctx's hit; with direct false
// the rays take no light (only what other surfaces send).
Color diffuseEstimate(KovaContext& ctx, Vector normal, int count, int dimBase, bool direct) {
    Color sum;
    count = std::max(count, 1);
    for (int i = 0; i < count; ++i) {
        int dim = dimBase + 2 * i;
        float u[2];
        DMCSampler::getDMCParams(ctx, dim, 2, u);
        Vector dir = cosineAbout(normal, u[0], u[1]);
        KovaContext* nc = ctx.newSpawnContext(kRayGI, ctx.rayWeight, kRayGI | kRaySpawned, dir, -1);
        if (!nc) {
            continue;
        }
        nc->sampleSequenceIndex = dim;
        nc->sampleDensity = direct ? 2.0f * std::max(0.0f, dot(dir, normal)) : 0.0f;
        nc->trace();
        sum = add(sum, nc->resultColor);
        ctx.releaseContext(nc);
    }
    return scale(sum, 1.0f / float(count));
}

// The transparency of a hit seen by a shadow ray: its BSDF's, black without one.
Color hitTransparency(KovaRenderer& renderer, KovaContext& ctx, const RaycastQuery& q, int result) {
    KovaContext sc(ctx.threadData, &renderer);
    sc.setRay(q.origin, q.direction, q.tMin, q.tMax);
    sc.rayFlags = kRayShadow;
    sc.shutterTime = ctx.shutterTime;
    sc.rayDepth = ctx.rayDepth + 1;
    sc.setRayResult(result, renderer.scene.hitRecord(q));
    Shadeable* s = renderer.shadeableOf(sc);
    BSDFInterface* source = dynamic_cast<BSDFInterface*>(s);
    if (!source && s) {
        source = dynamic_cast<BSDFInterface*>(s->getInterface(BSDFInterface::kId));
    }
    if (!source) {
        return Color();
    }
    BSDFSampler* bsdf = source->newBSDF(sc, 0);
    if (!bsdf) {
        return Color();
    }
    Color t = bsdf->getBSDFTransparency(sc);
    source->deleteBSDF(sc, bsdf);
    return t;
}

std::atomic<uint64_t> gDroppedDraws{0};

// Room for a context built only when needed: unlike std::optional's, the room is not zeroed
// first (that alone cost a shadow ray as much as building the context).
class LazyContext {
public:
    LazyContext() = default;
    LazyContext(const LazyContext&) = delete;
    LazyContext& operator=(const LazyContext&) = delete;
    ~LazyContext() {
        if (ctx_) {
            ctx_->~KovaContext();
        }
    }
    KovaContext& emplace(KovaThreadData* thread, KovaRenderer* core) {
        ctx_ = new (room_) KovaContext(thread, core);
        return *ctx_;
    }
    KovaContext* get() const { return ctx_; }

private:
    alignas(KovaContext) unsigned char room_[sizeof(KovaContext)];
    KovaContext* ctx_ = nullptr;
};

const HitRecord kNoHit{};

} // namespace

uint64_t droppedDraws() {
    return gDroppedDraws.load();
}

void KovaRenderer::addCoreMesh(CoreMesh* mesh) {
    if (mesh) {
        coreMeshes_[mesh->meshId()] = mesh;
        shadowOpacity_.store(0, std::memory_order_relaxed);
    }
}

Shadeable* KovaRenderer::shadeableOfFace(int mesh, int face) const {
    if (CoreMesh* m = coreMeshOf(mesh)) {
        if (Shadeable* s = m->shadeableFor(face)) {
            return s;
        }
    }
    auto it = meshMaterials_.find(mesh);
    return it != meshMaterials_.end() ? it->second : defaultMaterial;
}

namespace {

// Null shades nothing, so a shadow ray finds no transparency in it either.
bool opaqueToShadows(const Shadeable* s) {
    if (!s) {
        return true;
    }
    const auto* o = dynamic_cast<const ShadowOpacity*>(s);
    return o && o->opaqueToShadows();
}

} // namespace

bool KovaRenderer::shadowsStopAtFirstBlocker() const {
    if (scene.hasPrimitives()) {
        return false;
    }
    int known = shadowOpacity_.load(std::memory_order_relaxed);
    if (known == 0) {
        // Materials do not change while queries run: racing threads find the same answer.
        bool opaque = opaqueToShadows(defaultMaterial);
        for (const auto& [id, material] : meshMaterials_) {
            opaque = opaque && opaqueToShadows(material);
        }
        for (const auto& [id, mesh] : coreMeshes_) {
            opaque = opaque && opaqueToShadows(mesh->material);
            for (const Shadeable* m : mesh->materials) {
                opaque = opaque && opaqueToShadows(m);
            }
        }
        known = opaque ? 1 : 2;
        shadowOpacity_.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

CoreMesh* KovaRenderer::coreMeshOf(int meshId) const {
    auto it = coreMeshes_.find(meshId);
    return it != coreMeshes_.end() ? it->second : nullptr;
}

float KovaRenderer::objectIdOf(const KovaContext& ctx) const {
    if (!ctx.hasHit || ctx.hit.mesh < 0) {
        return 0.0f;
    }
    CoreMesh* m = coreMeshOf(ctx.hit.mesh);
    return m ? float(m->data().objectId) : float(ctx.hit.mesh + 1);
}

Vector KovaRenderer::velocityOf(const KovaContext& ctx) const {
    CoreMesh* m = ctx.hasHit && ctx.hit.mesh >= 0 ? coreMeshOf(ctx.hit.mesh) : nullptr;
    return m ? m->velocity(ctx) : Vector();
}

Shadeable* KovaRenderer::shadeableOf(const KovaContext& ctx) const {
    if (ctx.hit.mesh >= 0) {
        if (CoreMesh* m = coreMeshOf(ctx.hit.mesh)) {
            if (Shadeable* s = m->shadeableFor(ctx.hit.faceIndex)) {
                return s;
            }
        }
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

void* KovaRenderer::getInterfaceByID(int64_t id) {
    if (id == kRenderChannelTableId) {
        return channels;
    }
    if (id == kGlobalVolumeListId) {
        return &volumes;
    }
    return nullptr;
}

int KovaRenderer::getRemappedLightSelectIndex(int id) const {
    if (!lightSelectRemap.empty()) {
        for (size_t i = 0; i < lightSelectRemap.size() && i < 64; ++i) {
            if (lightSelectRemap[i] == id) {
                return int(i);
            }
        }
        return -1;
    }
    return id >= 0 && id < 64 ? id : -1;
}

void KovaRenderer::trace(KovaContext& ctx) {
    ctx.resultColor = Color();
    ctx.resultTransparency = Color();
    ctx.resultOpacity = Color{1, 1, 1};
    ctx.parts = KovaContext::ShadeParts();
    ctx.boundaryVolume = nullptr;
    if (ctx.rayDepth > maxDepth()) {
        return;
    }
    // A ray that passes through the surface it starts on enters or leaves that surface's volume.
    if (KovaContext* p = ctx.parentContext; ctx.transparencyLevel == 0 && p && p->hasHit &&
                                            p->boundaryVolume &&
                                            dot(ctx.rayDir, p->geomNormal) < 0.0f) {
        if (p->backSide) {
            ctx.popVolume(p->boundaryVolume);
        } else {
            ctx.pushVolume(p->boundaryVolume);
        }
    }
    if (ctx.raySerial == 0) {
        ctx.raySerial = ctx.threadData ? ctx.threadData->nextRaySerial() : 0;
        ctx.rayId = ctx.raySerial;
    }
    RaycastQuery q;
    q.setRay(ctx.origin, ctx.rayDir, ctx.tMin, ctx.tMax);
    q.time = ctx.shutterTime;
    q.threadIndex = ctx.threadData ? ctx.threadData->threadIndex() : 0;
    q.raySerial = ctx.raySerial;
    q.rayFlags = ctx.rayFlagByte;
    q.context = &ctx;
    if (ctx.threadData) {
        ++ctx.threadData->rayStatistics;
    }
    int result = scene.intersect(q);
    float segmentEnd = 1e18f;
    const float dirLength = std::sqrt(dot(ctx.rayDir, ctx.rayDir));
    if (!result) {
        ctx.setRayResult(0, kNoHit);
        if (ctx.rayFlags & kRayCamera) {
            ctx.resultColor = background;
            ctx.resultOpacity = Color();
        } else {
            if (ctx.tMax >= 1e17f) {
                ctx.resultColor = environment;
            }
            if (lightIntegrator) {
                ctx.resultColor = add(ctx.resultColor,
                                      lightIntegrator->lightsAlongRay(ctx, ctx.tMax * dirLength));
            }
        }
    } else {
        HitRecord record = scene.hitRecord(q);
        CoreMesh* mesh = record.mesh >= 0 ? coreMeshOf(record.mesh) : nullptr;
        if (mesh) {
            record.shadeData = mesh->shadeData();
            record.shadeInstance = mesh->shadeInstance();
        }
        ctx.setRayResult(result, record);
        if (mesh) {
            Vector n = mesh->shadingNormal(ctx);
            ctx.shadingNormal = ctx.baseNormal = ctx.backSide ? -n : n;
        }
        // The ray differentials carried to the hit, in the surface's plane.
        const Vector dOdx = ctx.dPdx, dOdy = ctx.dPdy;
        {
            float t = ctx.hitDist;
            Vector n = ctx.geomNormal;
            float dn = dot(ctx.rayDir, n);
            auto transfer = [&](Vector dO, Vector dD) {
                Vector dp = dO + dD * t;
                return std::fabs(dn) > 1e-12f ? dp - ctx.rayDir * (dot(dp, n) / dn) : dp;
            };
            ctx.dPdx = transfer(ctx.dPdx, ctx.dDdx);
            ctx.dPdy = transfer(ctx.dPdy, ctx.dDdy);
        }
        segmentEnd = ctx.hitDist;
        if (Shadeable* s = shadeableOf(ctx)) {
            s->shade(ctx);
        }
        Color t = ctx.resultTransparency;
        if (!isBlack(t)) {
            if (ctx.transparencyLevel >= settings.maxTransparencyLevels || !ctx.threadData) {
                countTransparencyOverflow();
            } else {
                KovaContext* nc = ctx.threadData->acquireContext(true);
                nc->init(ctx.threadData, this);
                nc->parentContext = ctx.parentContext;
                nc->rayFlags = ctx.rayFlags;
                nc->rayDepth = ctx.rayDepth;
                nc->giDepth = ctx.giDepth;
                nc->rayWeight = ctx.rayWeight;
                nc->spawnKind = ctx.spawnKind;
                for (int k = 0; k < 3; ++k) {
                    nc->marker[k] = ctx.marker[k];
                }
                nc->shutterTime = ctx.shutterTime;
                nc->setTime(ctx.getTime());
                nc->pixel[0] = ctx.pixel[0];
                nc->pixel[1] = ctx.pixel[1];
                nc->sampleIndex = ctx.sampleIndex;
                nc->sampleSequenceIndex = ctx.sampleSequenceIndex;
                nc->sampleDensity = ctx.sampleDensity;
                nc->imageSample[0] = ctx.imageSample[0];
                nc->imageSample[1] = ctx.imageSample[1];
                nc->dPdx = dOdx;
                nc->dPdy = dOdy;
                nc->dDdx = ctx.dDdx;
                nc->dDdy = ctx.dDdy;
                nc->flags = ctx.flags;
                nc->rayFlagByte = ctx.rayFlagByte;
                nc->volumeCount = ctx.volumeCount;
                for (int k = 0; k < ctx.volumeCount; ++k) {
                    nc->volumes[k] = ctx.volumes[k];
                }
                nc->lightSelectStamp = ctx.lightSelectStamp;
                nc->raySerial = ctx.raySerial;
                nc->rayId = ctx.rayId;
                nc->transparencyLevel = ctx.transparencyLevel + 1;
                float start = ctx.hitDist;
                if (!ctx.hit.primitive) { // the core's triangle: past its own surface
                    start += std::max(std::fabs(start) * 1e-5f, 1e-6f);
                }
                nc->setRay(ctx.origin, ctx.rayDir, start, ctx.tMax);
                nc->segmentStart = ctx.hitDist;
                // What lies behind writes channels of its own, added in behind the hit's.
                auto* store = static_cast<RayChannelData*>(ctx.channelData);
                RayChannelData behind{};
                std::unique_ptr<unsigned char[]> behindValues;
                if (store && store->layout && store->layout->slotCount > 0) {
                    behindValues.reset(
                        new unsigned char[size_t(std::max(store->layout->blockSize, 1))]);
                    behind.layout = store->layout;
                    behind.values = behindValues.get();
                    behind.reset(0);
                    nc->channelData = &behind;
                    nc->channelData2 = ctx.channelData2 == ctx.channelData ? &behind : nullptr;
                }
                nc->trace();
                if (nc->channelData) {
                    LightingResults::addScaled(*store, behind, t, 0);
                }
                ctx.resultColor = add(ctx.resultColor, mul(t, nc->resultColor));
                ctx.resultOpacity = {1.0f - t.r + t.r * nc->resultOpacity.r,
                                     1.0f - t.g + t.g * nc->resultOpacity.g,
                                     1.0f - t.b + t.b * nc->resultOpacity.b};
                if (nc->lightingResults && ctx.lightSelectStamp) {
                    if (!ctx.lightingResults) {
                        ctx.lightingResults = ctx.threadData->lighting.newLightingResults();
                    }
                    for (int e = 0; e < 64; ++e) {
                        if (!((nc->lightSelectLayer >> e) & 1)) {
                            continue;
                        }
                        bool had = (ctx.lightSelectLayer >> e) & 1;
                        float tw[3] = {t.r, t.g, t.b};
                        for (int c = 0; c < 3; ++c) {
                            float v = tw[c] * nc->lightingResults[e * 4 + c];
                            ctx.lightingResults[e * 4 + c] =
                                had ? ctx.lightingResults[e * 4 + c] + v : v;
                        }
                        ctx.lightSelectLayer |= uint64_t(1) << e;
                    }
                }
                ctx.threadData->releaseContext(nc);
                segmentEnd = ctx.hitDist;
            }
        }
        // The lights in front of the hit (behind it the continuation found its own).
        if (lightIntegrator) {
            ctx.resultColor =
                add(ctx.resultColor, lightIntegrator->lightsAlongRay(ctx, ctx.hitDist * dirLength));
        }
    }
    for (int i = ctx.volumeCount - 1; i >= 0; --i) {
        if (ctx.volumes[i]) {
            ctx.volumes[i]->shadeSegment(ctx, ctx.segmentStart, segmentEnd);
        }
    }
}

namespace {

bool isGlobalVolume(const GlobalVolumeList& list, const KovaVolume* v) {
    for (int i = 0; i < list.count(); ++i) {
        if (list.get(i) == v && list.isGlobal(i)) {
            return true;
        }
    }
    return false;
}

bool seesNoVolumes(const KovaContext* c) {
    for (; c; c = c->parentContext) {
        if (c->marker[0] == kNoVolumeMarker[0] && c->marker[1] == kNoVolumeMarker[1] &&
            c->marker[2] == kNoVolumeMarker[2]) {
            return true;
        }
    }
    return false;
}

// The global volumes open on the shadow ray attenuate what its surfaces let through. They fill
// the scene, so each stands over the whole ray; volumes opened through a surface end at a
// surface the shadow ray does not follow, so they are left out. A ray that must not see volumes
// (a volume's own light gathering, whose attenuation is its march's) passes them.
Color throughGlobalVolumes(const GlobalVolumeList& list, KovaContext& shadow, Color through,
                           float tStart, float tEnd) {
    if (shadow.volumeCount == 0 || isBlack(through) || seesNoVolumes(&shadow)) {
        return through;
    }
    shadow.rayFlags |= kRaySegmentOrdered;
    shadow.resultColor = through;
    for (int i = shadow.volumeCount - 1; i >= 0; --i) {
        KovaVolume* v = shadow.volumes[i];
        if (v && isGlobalVolume(list, v)) {
            v->shadeSegment(shadow, tStart, tEnd);
        }
    }
    return shadow.resultColor;
}

} // namespace

Color KovaRenderer::traceShadow(KovaContext& ctx, Vector dir, float dist,
                                const ShadowFilter* filter) {
    RaycastQuery q;
    // Off the surface by the point's own scale; short of the light by a relative margin.
    float scale = std::max(
        {std::fabs(ctx.hitPoint.x), std::fabs(ctx.hitPoint.y), std::fabs(ctx.hitPoint.z), 1.0f});
    const float far = dist * (1.0f - 1e-5f);
    const float near = 1e-4f * scale;
    // Module primitives are asked an any-hit query first (below); the walk sets its own ray.
    const bool primitives = scene.hasPrimitives();
    if (primitives) {
        q.setRay(ctx.hitPoint, dir, near, far);
    }
    q.time = ctx.shutterTime;
    q.threadIndex = ctx.threadData ? ctx.threadData->threadIndex() : 0;
    const uint32_t raySerial = ctx.threadData ? ctx.threadData->nextRaySerial() : 0;
    q.raySerial = raySerial;
    // The shadow ray is a ray of its own: a primitive that keeps records by ray identifier and
    // depth must not take it for the shading ray. Only module primitives (through the query)
    // and open volumes see its context, so without them it is not built.
    LazyContext built;
    if (primitives || ctx.volumeCount > 0) {
        KovaContext& shadow = built.emplace(ctx.threadData, this);
        shadow.initSpawnContext(&ctx, kSpawnShadow, ctx.rayWeight, kRayShadow);
        shadow.setRay(ctx.hitPoint, dir, near, far);
        shadow.raySerial = shadow.rayId = raySerial;
        // A shadow context traces its own ray here: what it records of its light goes along.
        if (ctx.spawnKind == kSpawnShadow) {
            shadow.samplingField = ctx.samplingField;
        }
        q.context = &shadow;
    }
    // Without a built context no volume is open on the ray: nothing attenuates what got through.
    auto unblocked = [&](Color through) {
        return built.get() ? throughGlobalVolumes(volumes, *built.get(), through, near, far)
                           : through;
    };
    // Every blocker opaque (and no light passing objects over): the first one ends the ray, so
    // one any-hit query answers.
    if (!filter && shadowsStopAtFirstBlocker()) {
        q.setRay(ctx.hitPoint, dir, near, far);
        q.raySerial = raySerial;
        return scene.occluded(q) ? Color() : unblocked(Color{1, 1, 1});
    }
    // Triangles answer an any-hit query exactly when the walk's first closest-hit query finds
    // one; only module primitives (which may answer any-hit queries their own way) need it
    // asked first. Without them a blocked ray costs one traversal less.
    if (primitives && !scene.occluded(q)) {
        return unblocked(Color{1, 1, 1});
    }
    // Blocked: walk the hits nearest first, through the transparent ones.
    Color through{1, 1, 1};
    float start = near;
    for (int level = 0;;) {
        q.setRay(ctx.hitPoint, dir, start, far);
        q.raySerial = raySerial; // the walk continues the one shadow ray
        int result = scene.intersect(q);
        if (!result) {
            return unblocked(through);
        }
        float hitDistance = q.hitDistance;
        bool triangle = q.hitPrimitive == nullptr;
        start = triangle ? hitDistance + std::max(hitDistance * 1e-5f, 1e-6f)
                         : std::nextafter(hitDistance, far);
        // Each passed-over hit moves start on, so the walk ends with the scene's hits.
        const CoreMesh* mesh = filter && triangle ? coreMeshOf(q.hitMesh) : nullptr;
        if (mesh && !filter->castsShadow(mesh->data().objectId)) {
            continue;
        }
        // A material that is opaque to shadows ends the walk without being shaded.
        if (triangle && opaqueToShadows(shadeableOfFace(q.hitMesh, q.hitFace))) {
            return Color();
        }
        if (level++ >= settings.maxTransparencyLevels) {
            countTransparencyOverflow();
            return Color();
        }
        Color t = hitTransparency(*this, ctx, q, result);
        through = mul(through, t);
        if (isBlack(through)) {
            return Color();
        }
    }
}

Color DefaultGlobalLightManager::evalIndirect(KovaContext& ctx, const AColor& weight, int) {
    Color w{weight.r, weight.g, weight.b};
    // A volume sample's indirect light is one diffuse bounce: asked again at every lit sample of
    // the bounce's own march, it would branch once per sample at every GI level.
    if (isBlack(w) || !renderer_.giOn(ctx) ||
        ((ctx.rayFlags & kRayLightContext) && ctx.giDepth > 0)) {
        return Color();
    }
    return mul(w, diffuseEstimate(ctx, ctx.shadingNormal, renderer_.settings.giSamples, 40, false));
}

KovaContext* BRDFSampler::getNewContext(KovaContext& ctx, int& id, int kind) {
    return ctx.newSpawnContext(kind, ctx.rayWeight, kRayGI | kRaySpawned, ctx.shadingNormal, -1);
}

void BRDFSampler::traceForward(KovaContext& ctx, bool traceDiffuse) {
    int n = getSampleCount(ctx);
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
    if (n > 0) {
        ctx.parts.reflection = scale(sum, 1.0f / float(n));
        ctx.resultColor = add(ctx.resultColor, ctx.parts.reflection);
    }
    if (!traceDiffuse || !ctx.renderer || !ctx.renderer->giOn(ctx)) {
        return;
    }
    Color lightColor{1, 1, 1};
    Color diffuse = getDiffuseColor(lightColor);
    if (isBlack(diffuse)) {
        return;
    }
    Color gi = diffuseEstimate(ctx, getDiffuseNormal(ctx), ctx.renderer->settings.giSamples,
                               3 + 2 * std::max(n, 0), true);
    ctx.parts.gi = mul(diffuse, gi);
    ctx.resultColor = add(ctx.resultColor, ctx.parts.gi);
}

void shadeWithBSDF(KovaContext& ctx, BSDFInterface& source) {
    BSDFSampler* bsdf = source.newBSDF(ctx, 0);
    if (!bsdf) {
        return;
    }
    ctx.boundaryVolume = bsdf->getVolume(ctx);
    BRDFSampler* brdf = bsdf->getBRDF(ctx.backSide ? 1 : 0);
    if (brdf) {
        Color lightColor{1, 1, 1};
        ctx.parts.diffuse = brdf->getDiffuseColor(lightColor);
        ctx.resultColor = brdf->getSelfIllumination(ctx);
        if (ctx.renderer && ctx.renderer->lightIntegrator && !isBlack(ctx.resultColor)) {
            ctx.resultColor =
                scale(ctx.resultColor, ctx.renderer->lightIntegrator->emissionWeight(ctx));
        }
        if (ctx.renderer && ctx.renderer->lightIntegrator) {
            ctx.parts.lighting = ctx.renderer->lightIntegrator->computeLighting(ctx, *brdf);
            ctx.resultColor = add(ctx.resultColor, ctx.parts.lighting);
        }
        bool diffuse = ctx.renderer ? ctx.renderer->settings.gi : true;
        brdf->traceForward(ctx, diffuse);
        ctx.resultTransparency = brdf->getTransparency(ctx);
    }
    source.deleteBSDF(ctx, bsdf);
}

} // namespace KUtils

// The core's shading loop.
//
// trace(ctx): the context's ray is intersected (window [tMin, tMax], its shutter time); a miss
// leaves the background for camera rays and the environment for every other ray that leaves
// the scene (tMax unbounded). On a hit the hit record is filled and the context takes it with
// the surface's own normals (backSide set when the ray meets the back, rayDir . geomNormal > 0;
// normalFlipped 0; transmitOrigin the hit point moved through to the far side). The hit's
// shadeable shades it: the mesh's material from the core's table, else slot 9 of the module
// primitive (or the shadeable the primitive wrote into the query), else the default material.
// Rays beyond the depth limit (settings.maxDepth, or the override while it is on) are not
// traced.
//
// Volume exits: when a back-side hit is shaded by the material the ray's innermost open volume
// was entered through, the three normals are turned to face the ray, normalFlipped is 1 and
// backSide 0, so a refracting BSDF refracts out (each volume on the stack records the material
// it was entered through). A ray transmitted through its parent's surface opens the surface's
// volume (ctx.volume, the BSDF's getVolume) when it entered and closes it when it left.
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
// Volumes (volume.h): after the ray's result is known every open volume shades its segment.
//
// The shading contract, the same for every BSDF (shadeWithBSDF): bsdf = newBSDF, brdf =
// bsdf->getBRDF(backSide), ctx.volume = bsdf->getVolume, brdf->traceForward(ctx, true) writes
// resultColor, resultTransparency, resultOpacity and resultAlphaTransparency (by assignment:
// the core adds no emission and no direct light of its own), then the highlight pass adds the
// light samples through brdf.eval(..., flags 2), then deleteBSDF. A BRDF that glows writes its
// glow in traceForward; one that takes diffuse light asks the light integrator's
// computeLighting(ctx, itself) for E (renderer.h) and writes E x its diffuse colour.
//
// The light unit: the light colour handed to eval is the arriving light divided by pi (a delta
// light's E / pi; an area light's or dome's 2 L / p, p on the scale where the uniform hemisphere
// is 1), so a Lambert eval of rho cos C is its radiance.
//
// traceForward's default: n = getSampleCount draws of kind 0; draw i takes nc =
// getNewContext(ctx, id, 0), u = getDMCParam(ctx, 3 + 2i) and w = setupContext(ctx, nc, u, 0);
// a finite positive w with a positive density traces nc and adds
// getDimmedColor(nc->resultColor x nc->spawnWeight) x w / n; a BRDF whose getSampleCount is 0
// but whose getNewContext(ctx, id, 0) still offers a context takes that one draw (a mirror
// lobe). It runs no light loop of its own. computeLighting's diffuse bounce
// draws settings.giSamples contexts of kind 2 the same way (dimensions from 3 + 2 x
// getSampleCount). Non-finite weights, densities, spawn weights or traced colours, and a
// density of 0 or below, drop the draw (counted); every spawned context is released.
// newSpawnContext(kind, weight, ...) gives the child spawnWeight = weight and rayWeight = the
// parent's x weight; sampleDensity starts at 1e18 (a delta draw) on every context.
//
// MIS, the power heuristic on both halves (core_lights.h): a ray a BSDF draws adds the lights
// it passes (they are not geometry), the dome lights when it leaves the scene and an emitting
// mesh's or primitive's emission (emissionWeight), each times v^2 / (v^2 + p^2), v the draw's
// sampleDensity and p the light's density there (v >= 1e18 takes it whole). Kind-0 draws (not
// flagged GI) are weighted always, since the highlights weight their light samples always; diffuse
// bounces (flagged GI) only while useLightMIS answers true for the drawing context, and with it
// off they take no light the integrator samples (an environment that is not a light stays).
// A volume sample's indirect light (evalIndirect) takes no direct light: density 0.
// The lights a draw reaches along its own ray file their light-select shares (drawnLightShares)
// weighted as the draw's colour is.
#include "platform/kova/render/shade_loop.h"
#include "core/ray_channel_data.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/sampler.h"
#include "platform/kova/render/texture_interface.h"
#include "platform/kova/render/thread_data.h"

#include <algorithm>
#include <cmath>
#include <iterator>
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

// The mean radiance over count cosine directions about normal from ctx's hit; the rays take no
// light the integrator samples (only what other surfaces send).
Color diffuseEstimate(KovaContext& ctx, Vector normal, int count, int dimBase) {
    Color sum;
    count = std::max(count, 1);
    for (int i = 0; i < count; ++i) {
        int dim = dimBase + 2 * i;
        float u[2];
        DMCSampler::getDMCParams(ctx, dim, 2, u);
        Vector dir = cosineAbout(normal, u[0], u[1]);
        KovaContext* nc =
            ctx.newSpawnContext(kRayGI, Color{1, 1, 1}, kRayGI | kRaySpawned, dir, -1);
        if (!nc) {
            continue;
        }
        nc->sampleSequenceIndex = dim;
        nc->sampleDensity = 0.0f;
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
    return glslInterfaceByID(id);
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
    ctx.resultAlphaTransparency = 0.0f;
    ctx.parts = KovaContext::ShadeParts();
    ctx.boundaryVolume = nullptr;
    ctx.volume = nullptr;
    if (ctx.rayDepth > maxDepth()) {
        return;
    }
    ctx.rayVector = ctx.rayDir; // as given: the core's rays take their direction as it is
    // A ray that passes through the surface it starts on enters or leaves that surface's volume:
    // it leaves through the back, or through a volume's exit (normals turned to face the ray).
    if (KovaContext* p = ctx.parentContext;
        ctx.transparencyLevel == 0 && p && p->hasHit && p->boundaryVolume) {
        const Vector facing = p->backSide ? -p->geomNormal : p->geomNormal;
        if (dot(ctx.rayDir, facing) < 0.0f) {
            if (p->backSide || p->normalFlipped) {
                ctx.popVolume(p->boundaryVolume);
            } else {
                ctx.pushVolume(p->boundaryVolume, p->hitMaterial);
            }
        }
    }
    RaycastQuery q = contextRayQuery(ctx);
    int result = scene.intersect(q);
    // The hit the context was told to pass over: the ray goes on behind it (this trace only).
    if (ctx.skipHit.primitive || ctx.skipHit.mesh >= 0) {
        for (int again = 0; result && again < 4; ++again) {
            const bool skipped =
                q.hitFace == ctx.skipHit.face &&
                (q.hitPrimitive ? q.hitPrimitive == ctx.skipHit.primitive
                                : !ctx.skipHit.primitive && q.hitMesh == ctx.skipHit.mesh);
            if (!skipped) {
                break;
            }
            q.setRay(ctx.origin, ctx.rayDir, std::nextafter(q.hitDistance, ctx.tMax), ctx.tMax);
            q.raySerial = ctx.raySerial;
            result = scene.intersect(q);
        }
        ctx.skipHit = KovaContext::SkippedHit();
    }
    float segmentEnd = 1e18f;
    const float dirLength = std::sqrt(dot(ctx.rayDir, ctx.rayDir));
    if (!result) {
        ctx.setRayResult(0, kNoHit);
        if (ctx.rayFlags & kRayCamera) {
            ctx.resultColor = background;
            ctx.resultOpacity = Color();
        } else if (ctx.envOverride) {
            // The override stands for the whole environment, the dome lights included.
            if (ctx.tMax >= 1e17f) {
                const AColor c = ctx.envOverride->getTexColor(ctx);
                if (std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b)) {
                    ctx.resultColor = {c.r, c.g, c.b};
                } else {
                    countDroppedShading();
                }
            }
            if (lightIntegrator) {
                ctx.resultColor = add(
                    ctx.resultColor,
                    lightIntegrator->lightsAlongRay(ctx, std::min(ctx.tMax * dirLength, 1e16f)));
            }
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
            ctx.shadingNormal = ctx.baseNormal = mesh->shadingNormal(ctx);
        }
        ctx.backSide2 = ctx.parentContext && ctx.parentContext->hasHit &&
                        ctx.parentContext->backSide && ctx.shadeData &&
                        ctx.parentContext->shadeData == ctx.shadeData;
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
            // The exit of the volume this material opened: seen from inside, as its front.
            if (ctx.backSide && ctx.volumeCount > 0 &&
                ctx.volumeMaterials[ctx.volumeCount - 1] == static_cast<const void*>(s)) {
                ctx.shadingNormal = -ctx.shadingNormal;
                ctx.geomNormal = -ctx.geomNormal;
                ctx.baseNormal = -ctx.baseNormal;
                ctx.normalFlipped = 1;
                ctx.backSide = false;
            }
            ctx.hitMaterial = s;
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
                std::copy(std::begin(ctx.superSamples), std::end(ctx.superSamples),
                          std::begin(nc->superSamples));
                std::copy(std::begin(ctx.sampleExtra), std::end(ctx.sampleExtra),
                          std::begin(nc->sampleExtra));
                nc->sampleSequenceIndex = ctx.sampleSequenceIndex;
                nc->sampleDensity = ctx.sampleDensity;
                nc->imageSample[0] = ctx.imageSample[0];
                nc->imageSample[1] = ctx.imageSample[1];
                nc->dPdx = dOdx;
                nc->dPdy = dOdy;
                nc->dDdx = ctx.dDdx;
                nc->dDdy = ctx.dDdy;
                nc->contextFlags = ctx.contextFlags & ~kContextChannelData;
                nc->rayFlagByte = ctx.rayFlagByte;
                nc->volumeCount = ctx.volumeCount;
                for (int k = 0; k < ctx.volumeCount; ++k) {
                    nc->volumes[k] = ctx.volumes[k];
                    nc->volumeMaterials[k] = ctx.volumeMaterials[k];
                }
                nc->enabledChannelMask = ctx.enabledChannelMask;
                nc->envOverride = ctx.envOverride;
                nc->envOverridePriority = ctx.envOverridePriority;
                if (ctx.spawnOverride && !ctx.spawnOverrideOnly) {
                    nc->envOverride = ctx.spawnOverride;
                    nc->envOverridePriority = ctx.spawnOverridePriority;
                }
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
                    nc->contextFlags |= kContextChannelData;
                }
                nc->trace();
                if (nc->channelData) {
                    LightingResults::addScaled(*store, behind, t, 0);
                }
                ctx.resultColor = add(ctx.resultColor, mul(t, nc->resultColor));
                ctx.resultOpacity = {1.0f - t.r + t.r * nc->resultOpacity.r,
                                     1.0f - t.g + t.g * nc->resultOpacity.g,
                                     1.0f - t.b + t.b * nc->resultOpacity.b};
                if (nc->lightingResults && ctx.enabledChannelMask) {
                    if (!ctx.lightingResults) {
                        ctx.lightingResults = ctx.threadData->lighting.newLightingResults();
                    }
                    for (int e = 0; e < 64; ++e) {
                        if (!((nc->writtenChannelMask >> e) & 1)) {
                            continue;
                        }
                        bool had = (ctx.writtenChannelMask >> e) & 1;
                        float tw[3] = {t.r, t.g, t.b};
                        for (int c = 0; c < 3; ++c) {
                            float v = tw[c] * nc->lightingResults[e * 4 + c];
                            ctx.lightingResults[e * 4 + c] =
                                had ? ctx.lightingResults[e * 4 + c] + v : v;
                        }
                        ctx.writtenChannelMask |= uint64_t(1) << e;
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

RaycastQuery contextRayQuery(KovaContext& ctx) {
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
    return q;
}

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
    return mul(w, diffuseEstimate(ctx, ctx.shadingNormal, renderer_.settings.giSamples, 40));
}

namespace {

bool finiteColor(Color c) {
    return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}

// A value a BSDF answered that cannot be used: dropped and counted, reported once per render.
void dropShading(const KovaContext& ctx) {
    gDroppedDraws.fetch_add(1, std::memory_order_relaxed);
    if (ctx.renderer) {
        ctx.renderer->countDroppedShading();
    }
}

// What a draw gave: its traced colour times its spawn weight, and the weight setupContext
// answered (0 when dropped or refused).
struct Drawn {
    Color traced;
    float weight = 0.0f;
};

// Draw nc (of kind) at dimension dim; nc is released. With shares (and light-select entries
// wanted), shares holds the light-select parts of the lights the ray reached along its own
// segment, times its spawn weight (none when the draw is dropped or refused).
Drawn traceDraw(KovaContext& ctx, BRDFSampler& brdf, KovaContext* nc, int dim, int kind,
                LightSelectLayerRecord* shares = nullptr) {
    Drawn d;
    if (shares) {
        shares->lightMask = 0;
    }
    if (!nc) {
        return d;
    }
    if (shares && ctx.enabledChannelMask) {
        nc->drawnLightShares = shares;
    }
    nc->sampleSequenceIndex = dim + ctx.dimensionBase;
    const float u = ctx.getDMCParam(dim);
    const float w = brdf.setupContext(ctx, *nc, u, kind);
    if (!std::isfinite(w) || w < 0.0f) {
        dropShading(ctx);
    } else if (w > 0.0f) {
        if (!(nc->sampleDensity > 0.0f) || !finiteColor(nc->spawnWeight)) {
            dropShading(ctx); // NaN, 0 or below: no estimate to weigh
        } else {
            nc->trace();
            const Color traced = mul(nc->resultColor, nc->spawnWeight);
            if (finiteColor(traced)) {
                d = {traced, w};
            } else {
                dropShading(ctx);
            }
        }
    }
    if (shares && d.weight > 0.0f) {
        for (int e = 0; e < 64; ++e) {
            if (shares->lightMask & (uint64_t(1) << e)) {
                shares->colours[e] = mul(shares->colours[e], nc->spawnWeight);
            }
        }
    } else if (shares) {
        shares->lightMask = 0;
    }
    ctx.releaseContext(nc);
    return d;
}

// Files colour (times the context's light-select multiplier) into light-select entry e of
// ctx's lighting results: added into a written entry, stored into a new one.
void fileLightSelect(KovaContext& ctx, int e, Color colour) {
    if (!finiteColor(colour)) {
        return;
    }
    if (!ctx.lightingResults) {
        if (!ctx.lightAllocator) {
            return;
        }
        ctx.lightingResults = ctx.lightAllocator->newLightingResults();
    }
    float* out = ctx.lightingResults + e * 4;
    const Color c = mul(colour, ctx.lightSelectMult);
    const float v[3] = {c.r, c.g, c.b};
    const bool had = (ctx.writtenChannelMask >> e) & 1;
    for (int k = 0; k < 3; ++k) {
        out[k] = had ? out[k] + v[k] : v[k];
    }
    ctx.writtenChannelMask |= uint64_t(1) << e;
}

} // namespace

void BRDFSampler::traceForward(KovaContext& ctx, bool) {
    int n = getSampleCount(ctx);
    // A lobe that asks for no samples yet offers a draw (a mirror) takes that one draw.
    KovaContext* first = nullptr;
    if (n <= 0) {
        int id = 0;
        first = getNewContext(ctx, id, kDrawOwn);
        if (!first) {
            return;
        }
        n = 1;
    }
    Color sum;
    LightSelectLayerRecord drawn;
    LightSelectLayerRecord* shares = ctx.enabledChannelMask ? &drawn : nullptr;
    for (int i = 0; i < n; ++i) {
        int id = i;
        KovaContext* nc = first ? first : getNewContext(ctx, id, kDrawOwn);
        first = nullptr;
        if (!nc) {
            continue;
        }
        const Drawn d = traceDraw(ctx, *this, nc, 3 + 2 * i, kDrawOwn, shares);
        if (d.weight > 0.0f) {
            sum = add(sum, scale(getDimmedColor(ctx, d.traced), d.weight));
            // The lights the draw reached go to their light-select entries as its colour goes
            // to the result.
            for (int e = 0; shares && e < 64; ++e) {
                if (drawn.lightMask & (uint64_t(1) << e)) {
                    fileLightSelect(
                        ctx, e, scale(getDimmedColor(ctx, drawn.colours[e]), d.weight / float(n)));
                }
            }
        }
    }
    if (n > 0) {
        ctx.parts.reflection = scale(sum, 1.0f / float(n));
        ctx.resultColor = add(ctx.resultColor, ctx.parts.reflection);
    }
}

Color LightIntegrator::computeLighting(KovaContext& ctx, BRDFSampler& brdf) {
    LightSelectLayerRecord shares;
    Color sum = lightSamples(ctx, brdf, kEvalDiffuse, &shares);
    if (!finiteColor(sum)) {
        dropShading(ctx);
        sum = Color();
    }
    ctx.parts.lighting = add(ctx.parts.lighting, sum);
    if (ctx.renderer && ctx.renderer->giOn(ctx)) {
        const int n = std::max(ctx.renderer->settings.giSamples, 1);
        const int base = 3 + 2 * std::max(brdf.getSampleCount(ctx), 0);
        Color gi;
        LightSelectLayerRecord drawn;
        LightSelectLayerRecord* drawnShares = ctx.enabledChannelMask ? &drawn : nullptr;
        for (int i = 0; i < n; ++i) {
            int id = i;
            KovaContext* nc = brdf.getNewContext(ctx, id, kDrawDiffuse);
            const Drawn d = traceDraw(ctx, brdf, nc, base + 2 * i, kDrawDiffuse, drawnShares);
            gi = add(gi, scale(d.traced, d.weight));
            // The lights the bounce reached: shares of E like the light samples' own.
            for (int e = 0; drawnShares && e < 64; ++e) {
                const uint64_t bit = uint64_t(1) << e;
                if (drawn.lightMask & bit) {
                    const Color c = scale(drawn.colours[e], d.weight / float(n));
                    shares.colours[e] = shares.lightMask & bit ? add(shares.colours[e], c) : c;
                    shares.lightMask |= bit;
                }
            }
        }
        gi = scale(gi, 1.0f / float(n));
        ctx.parts.gi = add(ctx.parts.gi, gi);
        sum = add(sum, gi);
    }
    Color white{1, 1, 1};
    const Color d = brdf.getDiffuseColor(white);
    auto over = [](float a, float b) { return b != 0.0f ? a / b : 0.0f; };
    // The shares go into the layer record last: the bounce's own shades fill records too.
    const int k = (ctx.surfaceKind & 3) == 2 ? 0 : ctx.lightSelectLayer;
    if (ctx.lightSelectLayers && k >= 0 && k < kLightSelectLayers) {
        LightSelectLayerRecord& record = ctx.lightSelectLayers[k];
        record.stamp = ctx.lightSelectStamp;
        record.lightMask = 0;
        for (int i = 0; i < 64; ++i) {
            if (shares.lightMask & (uint64_t(1) << i)) {
                const Color& c = shares.colours[i];
                const Color share{over(c.r, d.r), over(c.g, d.g), over(c.b, d.b)};
                if (finiteColor(share)) {
                    record.colours[i] = share;
                    record.lightMask |= uint64_t(1) << i;
                }
            }
        }
    }
    const Color e{over(sum.r, d.r), over(sum.g, d.g), over(sum.b, d.b)};
    if (!finiteColor(e)) {
        dropShading(ctx);
        return Color();
    }
    return e;
}

int adjustReflectColorForGI(const KovaContext& ctx, Color& refl, Color& diffuse) {
    if (!ctx.renderer || !ctx.renderer->settings.reflectionToDiffuseOnGI ||
        !(ctx.rayFlags & kRayGI)) {
        return 0;
    }
    diffuse = add(diffuse, refl);
    refl = Color();
    return 1;
}

void shadeWithBSDF(KovaContext& ctx, BSDFInterface& source) {
    BSDFSampler* bsdf = source.newBSDF(ctx, 0);
    if (!bsdf) {
        return;
    }
    ctx.boundaryVolume = bsdf->getVolume(ctx);
    ctx.volume = ctx.boundaryVolume;
    BRDFSampler* brdf = bsdf->getBRDF(ctx.backSide ? 1 : 0);
    if (brdf) {
        Color white{1, 1, 1};
        ctx.parts.diffuse = brdf->getDiffuseColor(white);
        brdf->traceForward(ctx, true);
        LightIntegrator* lights = ctx.renderer ? ctx.renderer->lightIntegrator : nullptr;
        if (lights && !dynamic_cast<const NoHighlightsBRDF*>(brdf)) {
            const Color h = lights->lightSamples(ctx, *brdf, kEvalHighlight);
            if (finiteColor(h)) {
                ctx.parts.lighting = add(ctx.parts.lighting, h);
                ctx.resultColor = add(ctx.resultColor, h);
            } else {
                dropShading(ctx);
            }
        }
    }
    source.deleteBSDF(ctx, bsdf);
}

} // namespace KUtils

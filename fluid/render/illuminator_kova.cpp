/*
 * Lights the samples of a volume along one ray and carries the results back to the renderer. bind
 * ties the record to a shading context and derives the ray's kind from it; prepareRenderElements
 * then settles which result slots the march must fill. For a sample, gatherLight sets up a light
 * context, runs the light integrator and lets finishLight collect the lights' shares, which
 * writeRenderElements later puts into the renderer's channels. Further methods trace reflected,
 * refracted and cutter-crossing rays. The light context and the light-select arrays are borrowed
 * from per-thread pools, so they must go back to the pool they came from.
 */
#include "fluid/render/illuminator_kova.h"

#include "core/ray_channel_data.h"
#include "fluid/render/shade_data.h"
#include "fluid/render/volume_primitive.h"
#include "fluid/render/volume_shading.h"
#include "fluid/volume/volume_flags.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_data.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/volume.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace TrnRender {

using KUtils::KovaContext;
using namespace TrnVolume;

// The light context is not among the copied fields: two records holding the same one would both
// return it to the pool.
IlluminatorKova::IlluminatorKova(const IlluminatorKova& other) : Illuminator(other) {
    copyFields(other);
}

// The self check comes first because the next step would give away this record's own light
// context. That context is returned before the fields are replaced, since the source's context is
// not taken over in its place.
IlluminatorKova& IlluminatorKova::operator=(const IlluminatorKova& other) {
    if (this == &other) {
        return *this;
    }
    releaseLightContext();
    Illuminator::operator=(other);
    copyFields(other);
    return *this;
}

void IlluminatorKova::copyFields(const IlluminatorKova& other) {
    secondFlags = other.secondFlags;
    factor = other.factor;
    // Bounds the copy on the next line to the array: a negative count becomes 0 and one above the
    // limit becomes the limit.
    enclosingCount = std::clamp(other.enclosingCount, 0, kMaxEnclosingVolumes);
    std::copy(other.enclosing, other.enclosing + enclosingCount, enclosing);
    m_ctx = other.m_ctx;
    m_primitive = other.m_primitive;
    m_volume = other.m_volume;
    camera = other.camera;
    elementBits = other.elementBits;
    m_clearedElements = other.m_clearedElements;
    std::copy(other.customChannel, other.customChannel + 3, customChannel);
    lightingFromCache = other.lightingFromCache;
    keepLightContext = other.keepLightContext;
    copyLightSelect(cacheLightSelect, other.cacheLightSelect);
    copyLightSelect(ownLightSelect, other.ownLightSelect);
}

IlluminatorKova::~IlluminatorKova() {
    releaseLightContext();
    // Records are made and dropped at every query; most never had an array.
    if (cacheLightSelect.colours || ownLightSelect.colours) {
        releaseLightSelect();
    }
}

// Does nothing when no context is held. The pointer is cleared afterwards, so calling it again
// does not return the same context twice.
void IlluminatorKova::releaseLightContext() {
    if (m_light) {
        // Back to the pool it came from, whatever context this one is bound to now.
        if (KUtils::KovaThreadData* td = m_light->getThreadData()) {
            td->releaseContext(m_light);
        }
        m_light = nullptr;
    }
}

// Copies one set of light shares into another that may already own an array. Four floats belong to
// an entry, and bit n of the mask says whether entry n holds anything.
void IlluminatorKova::copyLightSelect(LightSelectSet& to, const LightSelectSet& from) {
    to.mask = from.mask;
    to.wanted = from.wanted;
    // An allocator already in place stays, because an array this set holds has to go back to it.
    if (!to.allocator) {
        to.allocator = from.allocator;
    }
    if (!from.colours) {
        return;
    }
    // Each record keeps arrays of its own: the source's entries are copied, not shared.
    if (!to.colours && to.allocator) {
        to.colours = to.allocator->newLightingResults();
    }
    // With no array to copy into, the mask is emptied so that it does not announce entries that
    // cannot be read.
    if (!to.colours) {
        to.mask = 0;
        return;
    }
    // Entry 5, for example, is floats 20 to 23. Entries outside the mask are skipped, since their
    // contents carry no meaning.
    for (int entry = 0; entry < 64; ++entry) {
        if (from.mask & (uint64_t(1) << entry)) {
            std::copy(from.colours + entry * 4, from.colours + entry * 4 + 4,
                      to.colours + entry * 4);
        }
    }
}

// Starts the record afresh for a ray: what the earlier ray left is dropped and the flags are
// worked out from the context. With a null context it stops after the reset, leaving the camera
// record and the light-select sets as they were.
void IlluminatorKova::bind(const KovaContext* ctx, const VolumeShader* volume,
                           const KUtils::GeometryGenerator* volumePrimitive) {
    releaseLightContext();
    keepLightContext = false;
    m_ctx = ctx;
    m_volume = volume;
    m_primitive = volumePrimitive;
    rayKind &= kRayKindLookup | kRayKindLighting | kRayKindLightingCell; // the cache's own bits
    secondFlags = 0;
    factor = 1.0f;
    if (!ctx) {
        return;
    }
    const uint64_t t = ctx->rayFlags;
    uint32_t f = 0;
    // A non-zero GI depth also sets 0x8, the bit on which traceSurfaceRays refuses to spawn rays.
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
    // Derived from the bits gathered above, so it has to follow them. A context with passKind 3
    // and no GI depth, for instance, gets the light-path bit and through it this one.
    if (f & (kIllumRayBit20 | kIllumLightPath)) {
        f |= kIllumFromEffectRay;
    }
    // Added rather than assigned, to keep the cache's bits that the reset above let through.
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
    fillCameraRecord();
    // An empty mask is enough to reset the set: the first write to an entry then replaces the old
    // numbers in a kept array instead of adding to them.
    ownLightSelect.mask = 0;
    ownLightSelect.wanted = ctx->enabledChannelMask;
    KUtils::KovaThreadData* td = ctx->getThreadData();
    KUtils::LightingResultsAllocator* allocator = td ? &td->lighting : nullptr;
    // A thread's allocator can differ from the one of the earlier ray. The array must be handed
    // back before the allocator pointer below is overwritten.
    if (ownLightSelect.colours && ownLightSelect.allocator != allocator) {
        // An array goes back to the allocator it came from.
        ownLightSelect.allocator->deleteLightingResult(ownLightSelect.colours);
        ownLightSelect.colours = nullptr;
    }
    ownLightSelect.allocator = allocator;
    // Filled in only when missing, because the cache's set may hold an array from the allocator it
    // already names.
    if (!cacheLightSelect.allocator) {
        cacheLightSelect.allocator = ownLightSelect.allocator;
    }
    // The march leaves the sample's diffuse colour for the shade.
    requestMask |= kIllumDiffuse;
}

// Computes the light arriving at grid-space point p. It places a light context there in world
// space, gives it this volume as its hit and a white BRDF carrying the diffuse colour, and runs
// the integrator. The last argument is an optional LightSelectSet: when given, the lights' shares
// go there and the shading context's channels are left alone.
AColor& IlluminatorKova::gatherLight(AColor& out, const Vector& p, const AColor& diffuse, void*,
                                     void* b) {
    // Cleared first, so that the early returns below mean no light.
    out = AColor{};
    KovaContext* shading = const_cast<KovaContext*>(m_ctx);
    KUtils::KovaRenderer* core = shading ? shading->getKovaCore() : nullptr;
    // An illuminator bound without a volume (an atmosphere's segment through many grids) lights
    // the grid whose sample is being shaded.
    const VolumeShader* volume = m_volume ? m_volume : currentShader;
    if (!core || !core->lightIntegrator || !volume) {
        return out;
    }
    // A GI ray in a volume that does not scatter GI gets no light once it bounced off this very
    // volume (or deeper on a light path).
    if ((shading->rayFlags & KUtils::kRayGI) && volume->params.noScatter == 1) {
        const KovaContext* parent = shading->parentContext;
        const bool parentHitThis =
            m_primitive && parent && parent->hasHit && parent->hit.primitive == m_primitive;
        // With a GI depth of 2 the sample is dark whatever the parent hit; with a depth of 1 it is
        // dark only if the parent's hit was on this same primitive.
        if (shading->giDepth > 1 || parentHitThis) {
            return out;
        }
    }
    // Taken out of the member while in use and put back at the end only if the caller wants it
    // kept.
    KovaContext* light = m_light;
    m_light = nullptr;
    if (light) {
        // A kept context is this shading context's (bind releases it), but what the earlier
        // call left on it is not this sample's.
        light->resultColor = KUtils::Color();
        light->resultTransparency = {1, 1, 1};
        light->resultOpacity = KUtils::Color();
        light->resultAlphaTransparency = 1.0f;
        light->writtenChannelMask = 0;
        // The enabled channels come from the parent context where there is one, otherwise from the
        // shading context itself.
        light->enabledChannelMask =
            (shading->parentContext ? shading->parentContext : shading)->enabledChannelMask;
        light->resultMultiplier = {1, 1, 1};
        light->volumeCount = 0;
    } else {
        light = shading->newSameContext();
    }
    if (!light) {
        return out;
    }
    // Without node motion the matrix at every time is the stored one: applied in place, not
    // copied out at every sample.
    if (!(volume->flags & kVolFlagWorldIsGrid) && !volume->params.nodeMotion) {
        light->hitPoint = volume->gridToWorldOpen.apply(p);
    } else {
        // With node motion the transform must be taken at the ray's own shutter time, or the light
        // would be gathered where the volume is not at that moment.
        GridTM g2w;
        volume->gridToWorldTMAt(shading->shutterTime, g2w);
        light->hitPoint = g2w.apply(p);
    }
    // A volume sample has no surface, so the direction back along the ray serves as its normal. A
    // zero-length direction falls back to +Z, which avoids dividing by zero.
    Vector n = -shading->rayDir;
    const float len = length(n);
    light->shadingNormal = len > 0.0f ? n * (1.0f / len) : Vector{0, 0, 1};
    light->geomNormal = light->shadingNormal;
    light->baseNormal = light->shadingNormal;
    // Its hit is this volume's: the lights find the volume's shade data through it (its
    // light-list and default parts first, then the shading hit's own).
    VolumeShadeData lightShadeData;
    // The shading hit's data is chained behind the volume's. This object lives on the stack, so
    // both pointers to it are cleared before the light context is kept or released.
    lightShadeData.inner = shading->shadeData;
    light->hit.primitive = const_cast<KUtils::GeometryGenerator*>(m_primitive);
    light->hit.point = light->hitPoint;
    light->hit.geometricNormal = light->hit.shadingNormal = light->shadingNormal;
    light->hit.shadeData = &lightShadeData;
    light->shadeData = &lightShadeData;
    light->contextFlags |= 0x20; // no facing test: a volume sample has no side
    light->volume = const_cast<TrnVolume::VolumeShader*>(volume); // lights tell their own grid
    light->rayFlags = shading->rayFlags | KUtils::kRayLightContext | KUtils::kRaySpawned;
    light->rayDepth = shading->rayDepth;
    light->giDepth = shading->giDepth;
    light->shutterTime = shading->shutterTime;
    light->pixel[0] = shading->pixel[0];
    light->pixel[1] = shading->pixel[1];
    light->sampleIndex = shading->sampleIndex;
    // Resets the markers, so that a reused context carries none over from the sample before.
    for (int k = 0; k < 3; ++k) {
        light->marker[k] = KUtils::kNoVolumeMarker[k];
    }
    if (rayKind & kRayKindLighting) {
        // A light-cache cell is lit for every ray that reads it: its light comes through the
        // renderer volumes that hold the point, not those of the ray that asked, and is weighed
        // by the sample's colour rather than by that ray's weight.
        if (!(volume->flags & kVolFlagVolumetric)) {
            light->parentContext = nullptr;
        }
        openEnclosingVolumes(*light, light->hitPoint);
        // The floor on red keeps a dark sample from getting a weight near zero: diffuse (0.02,
        // 0.05, 0.04) gives 0.1, while (0.2, 0.6, 0.4) gives 0.6.
        const float w = std::max({std::max(diffuse.r, 0.1f), diffuse.g, diffuse.b});
        light->rayWeight = {w, w, w};
    }
    // Has to come after the flags and depths were copied from the shading context, because it
    // overrides them.
    if (rayKind & kRayKindLightingCell) {
        // Nor is it lit as a bounce of that ray: as a fresh path with every light's share.
        light->rayFlags &= ~(uint64_t(0x1016) | KUtils::kRay0x800000000);
        light->rayFlags |= 0x2000000;
        light->rayDepth = 0;
        light->giDepth = 0;
        light->lightSelectMult = KUtils::Color{1, 1, 1};
        light->enabledChannelMask = ~uint64_t(0);
    }
    // Besides shading, the BRDF adds up the light it receives in lightSum, from which finishLight
    // fills its elements.
    MyWhiteBRDF brdf;
    brdf.diffuse = {diffuse.r, diffuse.g, diffuse.b};
    brdf.giScatter = volume->params.brdfScatter;
    brdf.noGiScatter = volume->params.brdfScatterNoGI;
    brdf.scatter = (rayKind & (kIllumOwnPrimitive | kIllumRayBit20)) ? 1 : 0;
    // The light context writes channels of its own (the lights' shares of this sample), added
    // into the shade's when the light is done.
    auto* shadingStore = static_cast<KUtils::RayChannelData*>(shading->channelData);
    KUtils::RayChannelData lightStore{};
    alignas(16) unsigned char localBlock[512];
    std::unique_ptr<unsigned char[]> heapBlock;
    light->channelData = nullptr;
    if (shadingStore && shadingStore->layout && shadingStore->layout->slotCount > 0) {
        // At least one byte, so that a block size of zero or less does not become an empty or huge
        // request.
        const size_t bytes = size_t(std::max(shadingStore->layout->blockSize, 1));
        unsigned char* block = localBlock;
        // Layouts of up to 512 bytes use the stack block and spare an allocation for each sample.
        // If a larger one cannot be allocated, block is null and the light runs without a channel
        // store.
        if (bytes > sizeof localBlock) {
            heapBlock.reset(new (std::nothrow) unsigned char[bytes]);
            block = heapBlock.get();
        }
        if (block) {
            lightStore.layout = shadingStore->layout;
            lightStore.values = block;
            // The block is uninitialised memory, and the shares are added into the shade's store
            // later, so it must be cleared before the integrator runs.
            lightStore.reset(0);
            light->channelData = &lightStore;
        }
    }
    KUtils::Color c;
    core->lightIntegrator->lightBRDF(c, *light, brdf);
    // A volume that receives GI takes the core's irradiance at the sample too.
    if ((volume->rayVisibility & 0x2) && core->giOn(*light)) {
        // Only a VolumeShaderKova supplies a GI factor; for another kind of volume shader the
        // irradiance is taken at full strength.
        const auto* owner = dynamic_cast<const VolumeShaderKova*>(volume);
        addIrradiance(*light, diffuse, owner ? owner->giFactor() : 1.0f, c);
    }
    LightSelectSet* output = static_cast<LightSelectSet*>(b);
    // As with its light-select shares, a cache cell's channel shares are not the asking ray's.
    if (!keepLightContext && !output && light->channelData && !(rayKind & kRayKindLightingCell)) {
        KUtils::LightingResults::addScaled(*shadingStore, lightStore, {1, 1, 1}, 0);
    }
    // The store and the shade data live only for this call.
    light->channelData = nullptr;
    light->hit.shadeData = light->shadeData = nullptr;
    // Reads the lights' results from the context, so it must run before the context is released.
    finishLight(*light, brdf, diffuse, output);
    if (keepLightContext) {
        m_light = light;
    } else {
        shading->releaseContext(light);
    }
    out = {c.r, c.g, c.b, c.b};
    return out;
}

// Adds light shares to a context's results and returns how many entries were taken. Only entries
// that are both in the source mask and enabled in the target count. The results array is created
// on the first real need, and without thread data to create it from, nothing is merged.
int mergeLightSelect(KovaContext& target, uint64_t sourceMask, const float* source,
                     const KUtils::Color& scale) {
    const uint64_t take = sourceMask & target.enabledChannelMask;
    if (!take || !source) {
        return 0;
    }
    if (!target.lightingResults) {
        if (!target.getThreadData()) {
            return 0;
        }
        target.lightingResults = target.getThreadData()->lighting.newLightingResults();
    }
    const float s[4] = {scale.r, scale.g, scale.b, 1.0f};
    int merged = 0;
    for (int entry = 0; entry < 64; ++entry) {
        const uint64_t bit = uint64_t(1) << entry;
        if (!(take & bit)) {
            continue;
        }
        float* e = target.lightingResults + entry * 4;
        const float* v = source + entry * 4;
        // The first write to an entry replaces what the array holds and later ones add. With scale
        // 2, a first share of 0.5 stores 1.0 and a second share of 0.25 makes it 1.5.
        const bool had = (target.writtenChannelMask & bit) != 0;
        for (int k = 0; k < 3; ++k) {
            e[k] = had ? e[k] + v[k] * s[k] : v[k] * s[k];
        }
        target.writtenChannelMask |= bit;
        ++merged;
    }
    return merged;
}

// Finds the volumes that contain p by following a ray outwards and counting crossings per volume:
// leaving counts +1 and entering -1. For a point inside A with B further ahead, B gives -1 + 1 = 0
// and A gives +1, so A alone is kept. Volumes marked global are then added whatever the ray met.
int collectEnclosingVolumes(KovaContext& probe, const Vector& p, const Vector& dir,
                            EnclosingVolume (&out)[kMaxEnclosingVolumes]) {
    int n = 0;
    // Sums the crossings under one entry per key. Once the output is full, new keys are dropped
    // while known ones still count.
    auto count = [&](void* key, int delta) {
        for (int i = 0; i < n; ++i) {
            if (out[i].key == key) {
                out[i].count += delta;
                return;
            }
        }
        if (n < kMaxEnclosingVolumes) {
            out[n++] = {key, delta};
        }
    };
    KUtils::KovaRenderer* core = probe.getKovaCore();
    if (!core) {
        return 0;
    }
    const float len = length(dir);
    const Vector d = len > 0.0f ? dir * (1.0f / len) : Vector{0, 0, 1};
    KUtils::RaycastQuery q;
    float t = 0.0f;
    // The limit on hits ends the walk even where surfaces are stacked without end along the ray.
    for (int hits = 0; hits < kEnclosingProbeHits; ++hits) {
        q.setRay(p, d, t, 1e18f);
        q.time = probe.shutterTime;
        q.threadIndex = probe.getThreadData() ? probe.getThreadData()->threadIndex() : 0;
        q.context = &probe;
        if (!core->scene.intersect(q)) {
            break;
        }
        KUtils::HitRecord record;
        core->scene.fillHitRecord(q, record);
        const float hitDist = q.hitDistance;
        KUtils::PluginInterface* vi = nullptr;
        KUtils::ShadeData* sd = record.shadeData;
        // The hit itself may carry no shade data, in which case its mesh is asked.
        if (!sd && record.mesh >= 0) {
            if (KUtils::CoreMesh* mesh = core->coreMeshOf(record.mesh)) {
                sd = mesh->shadeData();
            }
        }
        if (sd) {
            vi = sd->getInterface(KUtils::BSDFInterface::kId);
        }
        // When neither source offers the interface, a temporary context is placed at the hit so
        // that the renderer can name the object shading it. That object is tried by cast first and
        // by interface query second.
        if (!vi) {
            KovaContext at;
            at.init(probe.getThreadData(), core);
            at.setRay(p, d, t, 1e18f);
            at.setRayResult(q.hitResult ? q.hitResult : 1, record);
            if (KUtils::Shadeable* s = core->shadeableOf(at)) {
                vi = dynamic_cast<KUtils::BSDFInterface*>(s);
                if (!vi) {
                    vi = s->getInterface(KUtils::BSDFInterface::kId);
                }
            }
        }
        if (vi) {
            // Keyed by plugin where there is one, so that different interface pointers of the same
            // plugin count as one volume.
            void* key = vi->getPlugin() ? static_cast<void*>(vi->getPlugin()) : vi;
            // An outward normal pointing along the ray means the ray is coming out of the volume.
            const bool leaving = dot(record.geometricNormal, d) > 0.0f;
            count(key, leaving ? 1 : -1);
        }
        // Moves the start just past this hit so that the next query does not find it again. The
        // step grows with distance, about 0.001 at 1000. At distance 0 the product does not grow,
        // so a fixed 1e-6 is added instead.
        const float next = hitDist * 1.000001f;
        t = next > hitDist ? next : hitDist + 1e-6f;
    }
    // Compacts the list in place. The write position never passes the read position, so no entry
    // is overwritten before it is looked at.
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (out[i].count >= 1) {
            out[kept++] = out[i];
        }
    }
    // Shortened before the globals are counted. A global volume already kept is then found and not
    // listed twice, and one that was just dropped for a low count is entered anew with 1.
    n = kept;
    const KUtils::GlobalVolumeList& list = core->volumes;
    for (int i = 0; i < list.count(); ++i) {
        if (list.isGlobal(i)) {
            count(list.key(i), 1);
        }
    }
    return n;
}

// Replaces the context's open volumes with those around p and returns how many could be opened,
// which may be fewer than enclosingCount. The probe follows the bound ray, or +Z when no context
// is bound.
int IlluminatorKova::openEnclosingVolumes(KovaContext& ctx, const Vector& p) {
    enclosingCount =
        collectEnclosingVolumes(ctx, p, m_ctx ? m_ctx->rayDir : Vector{0, 0, 1}, enclosing);
    ctx.volumeCount = 0;
    int opened = 0;
    // Goes backwards, so the volume found first is opened last.
    for (int i = enclosingCount - 1; i >= 0; --i) {
        opened += ctx.openVolume(enclosing[i].key) ? 1 : 0;
    }
    return opened;
}

// Reduces the view to what footprint estimates need. A view without a width returns the record's
// defaults, which also keeps the divisions by width below from dividing by zero.
CameraRecord cameraRecordOf(const KUtils::RenderView& view) {
    CameraRecord r;
    if (view.width < 1) {
        return r;
    }
    const KUtils::Matrix& m = view.cameraToWorld.m;
    r.position = {float(view.cameraToWorld.offset.x), float(view.cameraToWorld.offset.y),
                  float(view.cameraToWorld.offset.z)};
    r.axis[0] = m.m[0];
    r.axis[1] = m.m[1];
    r.axis[2] = -m.m[2];
    r.fov = float(view.fov);
    r.width = view.width;
    r.orthographic = view.projection == 1;
    if (r.orthographic) {
        // If tan(fov / 2) is 0.5, both scales are 1 and the width is 100, a pixel measures 0.5 * 2
        // / 100 = 0.01.
        r.pixelSize = float(std::tan(view.fov * 0.5) * 2.0 * view.orthoScale[0] *
                            view.orthoScale[1] / double(view.width));
    } else {
        // A field of view of 1 radian over 1000 pixels gives 0.001 radians per pixel.
        r.anglePerPixel = float(view.fov / double(view.width));
    }
    return r;
}

// Writes the pixel's extent at the point along two camera axes, then the change of that extent per
// unit of distance along dir. At distance 100 with 0.001 radians per pixel the extent is 0.1,
// growing by 0.001 per unit when the ray runs straight away from the camera. For an orthographic
// or empty camera it returns false and leaves out untouched.
bool perspectiveFootprint(const CameraRecord& cam, const Vector& point, const Vector& dir,
                          Vector out[4]) {
    if (cam.orthographic || cam.width < 1) {
        return false;
    }
    const Vector toPoint = point - cam.position;
    const float d = length(toPoint);
    const float dirLength = length(dir);
    const float e = cam.anglePerPixel;
    float cosine = 1.0f;
    // Very close to the camera the direction to the point is unreliable, so the cosine stays 1
    // there.
    if (!(d < 1e-4f * dirLength) && d > 0.0f && dirLength > 0.0f) {
        cosine = dot(toPoint, dir) / (d * dirLength);
    }
    out[0] = cam.axis[0] * (d * e);
    out[1] = cam.axis[1] * (d * e);
    out[2] = cam.axis[0] * (e * cosine);
    out[3] = cam.axis[1] * (e * cosine);
    return true;
}

void IlluminatorKova::fillCameraRecord() {
    const KUtils::KovaRenderer* core = m_ctx ? m_ctx->getKovaCore() : nullptr;
    camera = core ? cameraRecordOf(core->view) : CameraRecord{};
}

// Measures the footprint at the ray's origin, not at a hit. The result is not passed on, so the
// caller's array keeps its contents when there is no context or no perspective camera.
void IlluminatorKova::pixelFootprint(Vector out[4]) {
    if (m_ctx) {
        perspectiveFootprint(camera, m_ctx->origin, m_ctx->rayDir, out);
    }
}

namespace {

// Pairs an element bit, which also names the result slot, with the alias under which the renderer
// lists the channel.
struct ElementRow {
    uint32_t bit;
    int alias;
};
// The element bits whose channel is found by alias, in bit order.
constexpr ElementRow kElementRows[] = {
    {0x1, 107},  {0x2, 129},  {0x4, 111},   {0x8, 130},   {0x10, 105},  {0x20, 112},
    {0x40, 108}, {0x80, 110}, {0x100, 101}, {0x200, 104}, {0x400, 113}, {0x800, 115},
};
constexpr uint32_t kElementObject = 0x400;       // alias 113
constexpr uint32_t kElementSecondWriter = 0x800; // alias 115
// This bit and the next two have no alias. Their channels come from customChannel 0, 1 and 2,
// where a negative number means there is none.
constexpr uint32_t kElementNormal = 0x1000;
constexpr uint32_t kElementDepth = 0x2000;
constexpr uint32_t kElementId = 0x4000;

// The march's result slots the elements are written from. The march's 0x400 slot is its
// velocity, no value of alias 113: 113 and 115 share one colour, the march's element colour.
uint32_t marchRequestOf(uint32_t elements) {
    // The request 0x420 becomes 0x820: 0x400 is taken out so that the march does not deliver
    // velocity for it, and 0x800 is asked instead.
    const uint32_t shared = elements & (kElementObject | kElementSecondWriter);
    return (elements & ~shared) | (shared ? kElementSecondWriter : 0u);
}

} // namespace

// The counterpart of mergeLightSelect for a set that is not yet part of a context. It filters by
// the set's wanted mask, creates the array on first use, and likewise replaces an entry's first
// value and adds later ones. Without an array or an allocator it does nothing.
void mergeLightSelectSet(LightSelectSet& target, uint64_t mask, const float* source,
                         const float scale[3]) {
    const uint64_t take = mask & target.wanted;
    if (!take || !source) {
        return;
    }
    if (!target.colours) {
        if (!target.allocator) {
            return;
        }
        target.colours = target.allocator->newLightingResults();
    }
    for (int entry = 0; entry < 64; ++entry) {
        const uint64_t bit = uint64_t(1) << entry;
        if (!(take & bit)) {
            continue;
        }
        float* e = target.colours + entry * 4;
        const float* v = source + entry * 4;
        const bool had = (target.mask & bit) != 0;
        for (int k = 0; k < 3; ++k) {
            e[k] = had ? e[k] + v[k] * scale[k] : v[k] * scale[k];
        }
        target.mask |= bit;
    }
}

// Chooses the elements for this ray from the renderer's channel table and turns them into the
// march's request. It needs the context set by bind and must run before writeRenderElements, which
// relies on the two masks stored here.
void IlluminatorKova::prepareRenderElements(bool geometryMode, bool lightCacheOn) {
    elementBits = 0;
    if (!m_ctx) {
        return;
    }
    KUtils::KovaRenderer* core = m_ctx->getKovaCore();
    KUtils::RenderChannelTable* list =
        core ? static_cast<KUtils::RenderChannelTable*>(
                   core->getInterfaceByID(KUtils::kRenderChannelTableId))
             : nullptr;
    const bool lightSelect = list && (list->getRendererFlags() & KUtils::kRendererFlagLightSelect);
    const bool has108 = list && list->findByAlias(108) >= 0;
    uint32_t bits = 0;
    // Elements are collected for rays of depth 0 only; a deeper ray can still get the slots added
    // further down.
    if (list && m_ctx->rayDepth == 0) {
        for (const ElementRow& row : kElementRows) {
            // When the renderer works with light selects, the elements with aliases 107 and 108
            // are left out here.
            if ((row.bit == 0x1 || row.bit == 0x40) && lightSelect) {
                continue;
            }
            if (row.bit == 0x800 && (m_ctx->rayFlags & KUtils::kRayShadow)) {
                continue;
            }
            if (list->findByAlias(row.alias) >= 0) {
                bits |= row.bit;
            }
        }
        const bool camera2 = (m_ctx->rayFlags & KUtils::kRayCamera) && m_ctx->passKind == 2;
        if (camera2 && customChannel[0] >= 0 && m_ctx->giDepth == 0) {
            bits |= kElementNormal;
        }
        if (camera2 && customChannel[1] >= 0) {
            bits |= kElementDepth;
        }
        if (camera2 && customChannel[2] >= 0) {
            bits |= kElementId;
        }
    }
    // Asked for the march's sake; their channel colour stays clear.
    uint32_t cleared = 0;
    if (geometryMode && !lightCacheOn) {
        cleared |= 0x100;
    }
    if (lightSelect && has108) {
        cleared |= 0x200;
    }
    // An element the renderer really has wins over clearing. In geometry mode without the light
    // cache, 0x100 is therefore cleared only if no channel with alias 101 was found.
    cleared &= ~bits;
    elementBits = bits | cleared;
    // Empties the result slots that the march may fill but that no channel receives.
    for (uint32_t bit = 1; bit <= 0x4000; bit <<= 1) {
        if (cleared & bit) {
            result(bit) = AColor{};
        }
    }
    // Added to the mask, since bind has already requested the diffuse colour there.
    requestMask |= marchRequestOf(elementBits);
    m_clearedElements = cleared;
}

// Copies the finished results into the context's channels. Light shares go first, scaled by the
// context's result multiplier; plain elements are written as they stand.
void IlluminatorKova::writeRenderElements(KovaContext& ctx) {
    if (ownLightSelect.mask && ownLightSelect.colours) {
        mergeLightSelect(ctx, ownLightSelect.mask, ownLightSelect.colours, ctx.resultMultiplier);
    }
    const uint32_t bits = elementBits & ~m_clearedElements;
    auto* second = static_cast<KUtils::RayChannelData*>(ctx.channelData2);
    // Alias 115 goes to the second store and is handled before the first store is checked, so it
    // is written even when that one is absent.
    if ((bits & kElementSecondWriter) && second) {
        const AColor& c = result(kElementSecondWriter);
        const float v[3] = {c.r, c.g, c.b};
        second->setChannel(115, v);
    }
    auto* store = static_cast<KUtils::RayChannelData*>(ctx.channelData);
    if (!store) {
        return;
    }
    for (const ElementRow& row : kElementRows) {
        if ((bits & row.bit) && row.bit != kElementSecondWriter) {
            // Aliases 113 and 115 share one colour, which the march leaves in the 0x800 slot.
            const AColor& c = result(row.bit == kElementObject ? kElementSecondWriter : row.bit);
            const float v[3] = {c.r, c.g, c.b};
            store->setChannel(row.alias, v);
        }
    }
    if ((bits & kElementNormal) && customChannel[0] >= 0) {
        const AColor& c = result(kElementNormal);
        Vector n{c.r, c.g, c.b};
        const KUtils::KovaRenderer* core = ctx.getKovaCore();
        // Turns the normal into camera space. Without a valid view it is written in the space the
        // march left it in.
        if (core && core->view.width > 0) {
            const KUtils::Matrix& m = core->view.worldToCamera.m;
            n = m.m[0] * n.x + m.m[1] * n.y + m.m[2] * n.z;
        }
        // Written as a negated comparison so that a NaN also ends up as +Z, along with normals too
        // short to have a direction.
        if (!(dot(n, n) >= 1e-6f)) {
            n = {0, 0, 1};
        }
        const float v[3] = {n.x, n.y, n.z};
        store->setChannel(customChannel[0], v);
    }
    if ((bits & kElementDepth) && customChannel[1] >= 0) {
        // The accumulated depth is divided by the opacity to undo its weighting. With a
        // transmittance of 0.5 and a stored 5 the channel gets about -10. The extra 0.00001 keeps
        // the divisor above zero for a fully clear ray.
        const float x = 1.00001f - transmittance[1];
        const float v[3] = {-(result(kElementDepth).r / x), x, 0.0f};
        store->setChannel(customChannel[1], v);
    }
    if ((bits & kElementId) && customChannel[2] >= 0) {
        const float v[3] = {result(kElementId).r, 0.0f, 0.0f};
        store->setChannel(customChannel[2], v);
    }
}

// Scales what this ray has gathered so far, in the shade's store and in its own light shares
// alike, so that the two stay in step. The cache's shares are left alone, as is the fourth float
// of an entry.
void IlluminatorKova::scaleResults(float a, float b, float c) {
    if (!m_ctx) {
        return;
    }
    if (auto* store = static_cast<KUtils::RayChannelData*>(m_ctx->channelData)) {
        store->scale(KUtils::Color{a, b, c}, 0);
    }
    if (ownLightSelect.colours) {
        for (int entry = 0; entry < 64; ++entry) {
            if (ownLightSelect.mask & (uint64_t(1) << entry)) {
                float* e = ownLightSelect.colours + entry * 4;
                e[0] *= a;
                e[1] *= b;
                e[2] *= c;
            }
        }
    }
}

// Adds the cached light shares of the current sample to the ray's own, tinted by the sample's
// diffuse colour. A weight of 0.5 and a diffuse of 0.4 let through 0.2 of a share.
void IlluminatorKova::addWeightedResults(const Color& weight) {
    const AColor& d = result(kIllumDiffuse);
    const float scale[3] = {weight.r * d.r, weight.g * d.g, weight.b * d.b};
    mergeLightSelectSet(ownLightSelect, cacheLightSelect.mask, cacheLightSelect.colours, scale);
}

// Writes the cached shares straight into the context, bypassing the ray's own set. It acts only
// when the lighting really came from the cache.
void IlluminatorKova::mergeCachedLightSelect(KovaContext& ctx) {
    if (!lightingFromCache || !cacheLightSelect.mask || !cacheLightSelect.colours) {
        return;
    }
    const AColor& d = result(kIllumDiffuse);
    const KUtils::Color m = ctx.resultMultiplier;
    mergeLightSelect(ctx, cacheLightSelect.mask, cacheLightSelect.colours,
                     {d.r * m.r, d.g * m.g, d.b * m.b});
}

// Returns both arrays to their allocators. Pointer and mask are cleared together, so a second call
// finds nothing to return and no reader sees entries without an array.
void IlluminatorKova::releaseLightSelect() {
    for (LightSelectSet* set : {&cacheLightSelect, &ownLightSelect}) {
        if (set->colours && set->allocator) {
            set->allocator->deleteLightingResult(set->colours);
        }
        set->colours = nullptr;
        set->mask = 0;
    }
}

void IlluminatorKova::finishLight(const KovaContext& light, const MyWhiteBRDF& brdf,
                                  const AColor& diffuse, LightSelectSet* output) {
    // A cache cell's shares belong to the cell, not to the ray that lit it; a kept light context
    // keeps its own for the caller.
    LightSelectSet* target =
        output ? output
               : ((rayKind & kRayKindLightingCell) || keepLightContext ? nullptr : &ownLightSelect);
    if (target && light.writtenChannelMask && light.lightingResults) {
        // The shares already contain the BRDF's colour handling, so they are merged at full scale.
        const float one[3] = {1, 1, 1};
        mergeLightSelectSet(*target, light.writtenChannelMask, light.lightingResults, one);
    }
    // A cache cell keeps its elements for every ray that reads it, whatever the ray lighting it
    // asks for.
    const bool cell = (rayKind & kRayKindLightingCell) != 0;
    // Slot 0x20 gets the light alone and slot 0x10 the same light times the diffuse colour: a sum
    // of 2 with a diffuse of 0.5 gives 2 and 1.
    if ((elementBits & 0x20) || cell) {
        result(0x20) = {brdf.lightSum[0], brdf.lightSum[1], brdf.lightSum[2], brdf.lightSum[3]};
    }
    if ((elementBits & 0x10) || cell) {
        result(0x10) = {diffuse.r * brdf.lightSum[0], diffuse.g * brdf.lightSum[1],
                        diffuse.b * brdf.lightSum[2], diffuse.a * brdf.lightSum[3]};
    }
}

namespace {

float max3(const KUtils::Color& c) {
    return std::max(c.r, std::max(c.g, c.b));
}

KUtils::Color times(const KUtils::Color& a, const KUtils::Color& b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}

} // namespace

// Traces one ray from the volume and returns its colour already multiplied by the weight, so
// callers must not weigh it again. If no context can be had, the result is a default colour.
KUtils::Color IlluminatorKova::traceSpawned(const Vector& origin, const Vector& dir,
                                            const KUtils::Color& weight, uint64_t rayType) {
    KovaContext* shading = const_cast<KovaContext*>(m_ctx);
    // What the surface rays' shades ask of the parent's hit (its transforms, its shade data) is
    // the volume's, unless the volume is a pure volume without a surface.
    const auto* owner = dynamic_cast<const VolumeShaderKova*>(m_volume);
    if (owner && !(owner->VolumeShader::flags & kVolFlagVolumetric)) {
        shading->shadeData = owner->shadeData;
        shading->shadeInstance = const_cast<VolumeShaderKova::ShadeInst*>(&owner->shadeInst);
    }
    KovaContext* nc = shading->newSpawnContext(0, weight, rayType, dir, -1);
    if (!nc) {
        return {};
    }
    nc->origin = origin;
    nc->rayDir = dir;
    // Names the volume as the ray's source; bind compares this field with its own primitive to
    // recognise such rays.
    nc->originatingPrimitive = const_cast<KUtils::GeometryGenerator*>(m_primitive);
    nc->tMin = 0.0f;
    nc->tMax = 1e18f;
    nc->trace();
    const KUtils::Color c = times(weight, nc->resultColor);
    // The colour has been copied out above, as the context must not be read once it is back in the
    // pool.
    shading->releaseContext(nc);
    return c;
}

// Spawns the reflected and refracted rays of a surface point. False means that spawning was ruled
// out from the start; true does not promise that a ray was traced, since depth and threshold can
// still stop both.
bool IlluminatorKova::traceSurfaceRays(const SurfaceRays& q, SurfaceRayResults& out,
                                       float opacity[4], bool skip) {
    out = SurfaceRayResults{};
    if (!m_ctx || (rayKind & 0x8) || skip) {
        return false;
    }
    // The sign is chosen so that adding the offset along the normal lands on the side the ray came
    // from. Reflection starts there and refraction on the opposite side, which keeps either from
    // hitting the same surface at once.
    const float toRay = dot(q.normal, m_ctx->rayDir) < 0.0f ? 0.001f : -0.001f;
    const KUtils::Color weight = m_ctx->rayWeight;
    if (q.depth < q.maxDepth && q.threshold < max3(times(weight, q.factor))) {
        KUtils::Color w = q.factor;
        if (q.texmap >= 0 && m_volume) {
            GridTM w2g;
            m_volume->worldToGridTMAt(0.0f, w2g);
            AColor t;
            m_volume->evalTexmap(t, q.texmap, w2g.apply(q.point), q.point);
            w = {w.r * t.r, w.g * t.g, w.b * t.b};
        }
        if (w.r + w.g + w.b > 0.001f) {
            out.reflection = traceSpawned(q.point + q.normal * toRay, q.reflected, w,
                                          uint64_t(KUtils::kSpawnReflect));
        }
    }
    // Allows one level more than reflection: with a maximum of 3, a ray at depth 3 no longer
    // reflects but still refracts.
    if (q.refract && q.depth - 1 < q.maxDepth) {
        // Refraction gets what reflection leaves over: a reflected fraction of 0.2 passes 0.8 of
        // the factor.
        const float keep = 1.0f - q.reflectFraction;
        const KUtils::Color d{keep * q.factor.r, keep * q.factor.g, keep * q.factor.b};
        if (max3(d) > 0.0f && q.threshold < max3(times(weight, d))) {
            Vector t = q.tangent * q.tangentScale + q.direction;
            const float len = length(t);
            // Scales the tangential part to the square root of cosTerm. A negative term is treated
            // as 0, so no NaN enters the direction.
            t = len > 0.0f ? t * (std::sqrt(std::max(q.cosTerm, 0.0f)) / len) : Vector{0, 0, 0};
            const Vector dir = t + q.normal * (q.cosSign < 0.0f ? -q.indexRatio : q.indexRatio);
            out.refraction =
                traceSpawned(q.point - q.normal * toRay, dir, d, uint64_t(KUtils::kSpawnRefract));
            out.refracted = true;
            // The refracted ray brings back what lies behind the point, so the point counts as
            // opaque and the march adds no background of its own.
            opacity[0] = opacity[1] = opacity[2] = opacity[3] = 1.0f;
        }
    }
    return true;
}

// Applies the absorption of the open volumes over a distance to a camera ray's colour. The
// transmittances per unit length are multiplied together and raised to the distance less one: with
// 0.5 per unit, a distance of 3 multiplies by 0.25. Channels that hardly absorb are left as they
// are, and nearly opaque ones are worked out separately below.
void IlluminatorKova::attenuate(KUtils::Color& c, float distance) {
    if (!m_ctx || !(m_ctx->rayFlags & KUtils::kRayCamera) || m_ctx->volumeCount < 1) {
        return;
    }
    KUtils::Color base{1, 1, 1};
    for (int i = 0; i < m_ctx->volumeCount; ++i) {
        base = times(base, m_ctx->currentVolume(i)->getUnitTransmittance(*m_ctx));
    }
    float* v[3] = {&c.r, &c.g, &c.b};
    const float b[3] = {base.r, base.g, base.b};
    bool exact[3] = {false, false, false};
    for (int k = 0; k < 3; ++k) {
        if (b[k] > 0.9999f) {
            continue;
        }
        // Too small for the power to be usable, so this channel is marked for shading the segment
        // itself.
        if (b[k] < 1e-17f) {
            exact[k] = true;
            continue;
        }
        *v[k] *= std::pow(b[k], distance - 1.0f);
    }
    if (!(exact[0] || exact[1] || exact[2])) {
        return;
    }
    KovaContext* shading = const_cast<KovaContext*>(m_ctx);
    KovaContext* nc = shading->newSameContext();
    KUtils::Color t;
    if (nc) {
        nc->origin = shading->origin;
        nc->rayDir = shading->rayDir;
        // Starts from white, so that after all volumes have shaded the segment the colour is their
        // combined transmittance.
        nc->resultColor = {1, 1, 1};
        for (int i = 0; i < shading->volumeCount; ++i) {
            shading->currentVolume(i)->shadeSegment(*nc, 0.0f, distance);
        }
        t = nc->resultColor;
        shading->releaseContext(nc);
    }
    const float tk[3] = {t.r, t.g, t.b};
    for (int k = 0; k < 3; ++k) {
        if (exact[k]) {
            *v[k] = tk[k] * *v[k] / 1e-18f;
        }
    }
}

// Checks whether the ray has left the part of the volume its cutter keeps. True tells the caller
// to carry on; false means the rest of the ray was handled here and the record is opaque.
bool IlluminatorKova::continueThroughCutter(const Vector& origin, const Vector& dir, float t0,
                                            float t1, const GridTM* worldToCutter,
                                            MarchState& record, bool asked) {
    const VolumeShader* volume = m_volume ? m_volume : currentShader;
    if (!asked || !m_ctx || !volume || !volume->cutter || !(record.flags & kRayNotShadow) ||
        m_ctx->volumeCount != 1) {
        return true;
    }
    const Vector o = worldToCutter ? worldToCutter->apply(origin) : origin;
    // The direction is not normalised after the transform, so t0, t1 and the distances found mean
    // the same in both spaces.
    const Vector d = worldToCutter ? worldToCutter->applyVector(dir) : dir;
    TRNUtils::TrnKDTree::Ray ray{};
    ray.tmin = t0;
    ray.tmax = t1;
    for (int i = 0; i < 3; ++i) {
        ray.origin[i] = o[i];
        ray.dir[i] = d[i];
        // A zero component would divide by zero, so a very large number stands in, and the clamp
        // bounds tiny components in the same way.
        const float inv = d[i] != 0.0f ? 1.0f / d[i] : 1e18f;
        ray.invDir[i] = std::clamp(inv, -1e18f, 1e18f);
    }
    int code = 0;
    if (volume->cutter->intersect(ray, nullptr, 0, &code) < 0 || code != 2) {
        return true;
    }
    const float beyond = ray.tmax + 1e-4f;
    const bool inside = volume->cutter->hitsSegment(o + d * beyond, 0);
    // Without inversion the inside is kept, with it the outside. The trace below is reached only
    // from outside a normal cutter or inside an inverted one.
    if (inside != bool(volume->flags & kVolFlagInvertCutter)) {
        return true; // still in the part the cutter keeps
    }
    KovaContext* shading = const_cast<KovaContext*>(m_ctx);
    KUtils::KovaVolume* open = shading->currentVolume(0);
    // The ray goes on outside this volume, so it is closed before the new context is made from
    // this one and opened again afterwards. The count was checked to be 1, so index 0 is the only
    // open volume.
    shading->popVolume(open);
    KovaContext* nc = shading->newSameContext();
    if (nc) {
        nc->origin = origin;
        nc->rayDir = dir;
        // Starts beyond the cutter's surface, so the part already marched is not traced again.
        nc->tMin = beyond;
        nc->tMax = 1e18f;
        nc->originatingPrimitive = nullptr;
        nc->trace();
        record.emission[0] = nc->resultColor.r;
        record.emission[1] = nc->resultColor.g;
        record.emission[2] = nc->resultColor.b;
        shading->releaseContext(nc);
    }
    shading->pushVolume(open);
    record.opacity[0] = record.opacity[1] = record.opacity[2] = record.opacity[3] = 1.0f;
    record.flags |= 0x1;
    return false;
}

// Adds indirect light to the colour in lit and records it in two slots: 0x80 gets the irradiance
// itself, 0x40 the part tinted by the sample. An irradiance of 0.5 with a diffuse of 0.4 and a GI
// factor of 2 adds 0.4.
void IlluminatorKova::addIrradiance(KovaContext& light, const AColor& diffuse, float giFactor,
                                    KUtils::Color& lit) {
    KUtils::KovaRenderer* core = light.getKovaCore();
    if (!core) {
        return;
    }
    // Evaluated with white so that the result is free of the sample's colour, which is applied
    // only on the next line.
    const KUtils::Color e = core->globalLights.evalIndirect(light, AColor{1, 1, 1, 1}, 0);
    const KUtils::Color g{e.r * diffuse.r * giFactor, e.g * diffuse.g * giFactor,
                          e.b * diffuse.b * giFactor};
    lit = {lit.r + g.r, lit.g + g.g, lit.b + g.b};
    result(0x80) = {e.r, e.g, e.b, e.b};
    result(0x40) = {g.r, g.g, g.b, g.b};
}

} // namespace TrnRender

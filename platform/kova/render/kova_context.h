// The renderer core's shading context: one ray's state from its start through its hit and
// shade, the result the shade leaves, and the links to its parent, thread and renderer.
// Contexts come from their thread's pool (thread_data.h); a spawned context is released by
// whoever spawned it (the core releases what a BSDF forgot at the end of the sample).
#pragma once

#include "core/trace_types.h"
#include "platform/kova/render/raycast_query.h"
#include "platform/kova/render/volume.h"

#include <cstdint>

namespace KUtils {

class BRDFSampler;
class KovaRenderer;
class KovaThreadData;
class LightingResultsAllocator;
struct LightPathState;
class PluginBase;
class RenderSequenceData;
class TextureInterface;

// One light-select layer record: the stamp that makes it current, the light-select entries it
// holds (bit i: colours[i]) and each entry's share of the lighting E, normalised as E is.
struct LightSelectLayerRecord {
    uint32_t stamp = 0;
    uint64_t lightMask = 0;
    Color colours[64];
};
constexpr int kLightSelectLayers = 8;

// Ray-type bits of rayFlags.
constexpr uint64_t kRayCamera = 0x1;
constexpr uint64_t kRayReflect = 0x2;
constexpr uint64_t kRayRefract = 0x4;
constexpr uint64_t kRayShadow = 0x8;
constexpr uint64_t kRayGI = 0x10;
constexpr uint64_t kRay0x20 = 0x20;
constexpr uint64_t kRay0x200 = 0x200;
constexpr uint64_t kRay0x1000 = 0x1000;
constexpr uint64_t kRaySpawned = 0x8000;
// A light evaluation's context placed at a volume sample (it carries 0x808000).
constexpr uint64_t kRayLightContext = 0x800000;
constexpr uint64_t kRay0x40000 = 0x40000;
constexpr uint64_t kRay0x1000000 = 0x1000000;
constexpr uint64_t kRayBit22 = uint64_t(1) << 22;
constexpr uint64_t kRay0x800000000 = 0x800000000ull;
// A shadow ray's segment handed to a volume runs from the shaded point towards the light.
constexpr uint64_t kRaySegmentOrdered = uint64_t(1) << 40;
// Spawned kinds the volume shading asks for.
constexpr int kSpawnShadow = 0x8000;
constexpr int kSpawnReflect = 0x8002;
constexpr int kSpawnRefract = 0x8004;
constexpr int kSpawn0x8210 = 0x8210;
// contextFlags: the ray carries channel data (set by the core where it hands a store).
constexpr uint32_t kContextChannelData = 0x1;
// contextFlags: bypass the caches.
constexpr uint32_t kContextBypassCaches = 0x400000;
// The marker triple of contexts that must not see volumes.
constexpr int kNoVolumeMarker[3] = {-1, -2, -4};

// Contexts are written throughout a ray by one thread: whole cache lines of their own.
class alignas(64) KovaContext {
public:
    KovaContext() = default;
    // A blank context linked to its thread and renderer: what init leaves, without the clear a
    // fresh one does not need.
    KovaContext(KovaThreadData* thread, KovaRenderer* core);
    KovaContext(const KovaContext&) = default;
    KovaContext& operator=(const KovaContext&) = default;
    virtual ~KovaContext() = default;
    // 1
    virtual KovaThreadData* getThreadData() const { return threadData; }
    // 2
    virtual KovaRenderer* getKovaCore() const { return renderer; }
    // 3: the sampler's value in [0, 1) of this context's pixel, sample, depth and dim.
    virtual float getDMCParam(int dim) const;
    // 4: intersects this context's ray and shades the hit (a miss asks the environment); the
    // result is left in resultColor and friends.
    virtual void trace();
    // 5: the colour that reaches dist along dir from the hit point (1 unblocked, 0 blocked).
    virtual Color traceShadow(Vector dir, float dist);
    // 6: a context of the same depth and kind.
    virtual KovaContext* newSameContext();
    // 7: a child one deeper: parent set, marker copied, shutter time kept; vector is the
    // spawned ray's first direction. Its spawnWeight is weight, its rayWeight this context's
    // times weight. index is -1.
    virtual KovaContext* newSpawnContext(int kind, Color weight, uint64_t spawnRayFlags,
                                         Vector vector, int index);
    // 8
    virtual void releaseContext(KovaContext* context);
    // 9
    virtual void flipNormal();
    // 10: opens the volume registered under key in the render's global volume list on this
    // context (innermost); a key not found, or a full stack, is counted and ignored.
    virtual bool openVolume(void* key);
    // 11: the direct light of the context's point as brdf sees it (the light integrator's
    // lightBRDF: every light sample through brdf's eval, flags 3); the context placed by the
    // caller.
    virtual Color evalBSDF(BRDFSampler& brdf);
    // 12: the clipper data of the hit (flags[0..2]); the core has no clippers: all 0.
    virtual void getClipperDataFromHit(int flags[3]) { flags[0] = flags[1] = flags[2] = 0; }
    // 13
    virtual bool isHitClipperShadeable() { return true; }

    // Rays spawned from this context afterwards, and their descendants, that leave the scene
    // answer tex->getTexColor(their context) in place of the environment, unless an override
    // of higher priority is in force on this ray already; spawnedOnly 0: this ray's
    // continuation behind a transparent hit takes it too. Null tex clears the one set here.
    void setEnvironmentOverride(TextureInterface* tex, int priority, int spawnedOnly);
    // A probe: a child context (released with releaseContext) whose probe() asks one
    // closest-hit query from origin along vector within (tMin, tMax), in units of the vector:
    // no shading, no channels, no volumes. keepSkip: it passes over this context's skipHit.
    KovaContext* newProbeContext(Vector origin, Vector vector, float tMin, float tMax,
                                 bool keepSkip);
    // Whether the probe's ray hits; after a hit hitDist (in units of the vector), hitPoint,
    // geomNormal, shadingNormal (the surface's own, not turned to the ray), backSide and
    // shadeData are the hit's. A zero or non-finite vector hits nothing.
    bool probe();

    // The volume stack: i = 0 the innermost open volume, null past the last.
    KovaVolume* currentVolume(int i = 0) const {
        return i >= 0 && i < volumeCount ? volumes[volumeCount - 1 - i] : nullptr;
    }
    // The open volume that encloses v (the next one out), null when none or v is not open.
    KovaVolume* currentVolume(const KovaVolume* v) const;
    // Replaces the innermost volume (opens v when none is open; null closes the innermost).
    void setCurrentVolume(KovaVolume* v);
    // false (counted) when the stack is full. material: the shadeable whose surface the ray
    // entered v through (null for a volume not entered through a surface).
    bool pushVolume(KovaVolume* v, const void* material = nullptr);
    // Closes the innermost entry holding v; false when v is not open.
    bool popVolume(KovaVolume* v);

    double getTime() const { return time_; }
    void setTime(double t) { time_ = t; }

    void init(KovaThreadData* thread, KovaRenderer* core);
    // Everything back to the state init left, the links to thread and renderer kept.
    void clear();
    void setRay(Vector rayOrigin, Vector dir, float tMin, float tMax);
    // The hit of the ray (kind 0: none) into hit, hitPoint, normals and backSide.
    void setRayResult(int kind, const HitRecord& record);
    // A child of parent: depth + 1, the parent's marker, shutter time, pixel and sample.
    void initSpawnContext(KovaContext* parent, int kind, Color weight, uint64_t spawnRayFlags);

    // Modes of setReflectDerivs.
    static constexpr int kDerivsSampled = 0;
    static constexpr int kDerivsMirror = 1;
    static constexpr int kDerivsShadow = 2;
    // Sets nc's ray to dir from src's hit with differentials that carry src's footprint on
    // (Igehy's transfer; src's dPdx/dPdy are already on its surface): the origin's are src's
    // dPdx/dPdy; the direction's are src's reflected about the shading normal (mirror), src's
    // own made perpendicular to dir (sampled; value is the ray's maximum distance, 1e18 for
    // none) or those that bring the footprint to a point at distance value (shadow).
    static void setReflectDerivs(const KovaContext& src, KovaContext& nc, Vector dir, int mode,
                                 float value);

    // The ray.
    Vector origin;
    Vector rayDir;
    uint64_t rayFlags = 0;
    int rayDepth = 0;
    int giDepth = 0;
    int passKind = 0;
    Color rayWeight{1, 1, 1};
    // The hit.
    Vector shadingNormal;
    Vector geomNormal;
    Vector baseNormal;
    // The ray met the back of the surface (rayDir . geomNormal > 0); the normals stay the
    // surface's own, except at a volume's exit (normalFlipped 1: turned to face the ray).
    bool backSide = false;
    int normalFlipped = 0;
    // The hit point moved through the surface to its far side.
    Vector transmitOrigin;
    int surfaceKind = 0;
    KovaContext* parentContext = nullptr;
    void* volume = nullptr;
    Vector dPdx, dPdy, dDdx, dDdy;
    // The result.
    Color resultColor;
    Color resultTransparency;
    Color resultOpacity{1, 1, 1};
    float resultAlphaTransparency = 0.0f;
    void* channelData = nullptr;
    // The second channel writer (a RayChannelData): channels a shade writes apart from the
    // first's. The core's camera samples hand both writers the one store.
    void* channelData2 = nullptr;
    // The light a light path carries to this point; the core traces no light paths of its own,
    // so it stays black on the core's rays. Spawned contexts inherit it.
    Color lightColor;
    // Light select: 64 entries of 4 floats (from lightAllocator, made on first write);
    // enabledChannelMask the entries wanted, writtenChannelMask those written so far,
    // emissionChannelMask those emission touched.
    float* lightingResults = nullptr;
    uint64_t writtenChannelMask = 0;
    uint64_t enabledChannelMask = 0;
    uint64_t emissionChannelMask = 0;
    // The multiplier of everything a BSDF files into the lighting results.
    Color lightSelectMult{1, 1, 1};
    // The layer records computeLighting fills (the thread data's, kLightSelectLayers of them):
    // the current layer's index and the stamp a record must carry to be current (unique to the
    // context on its thread).
    LightSelectLayerRecord* lightSelectLayers = nullptr;
    int lightSelectLayer = 0;
    uint32_t lightSelectStamp = 0;
    LightingResultsAllocator* lightAllocator = nullptr;
    KovaRenderer* renderer = nullptr;
    // Spawned contexts.
    float minDist = 0.0f;
    float maxDist = 1e18f; // unbounded
    // The density of the draw that made this context (2 pi x pdf); 1e18 for a delta draw.
    float sampleDensity = 1e18f;
    Color spawnWeight{1, 1, 1};
    float hitDist = 1e18f;
    // The thread, the sample and the ray's identity.
    KovaThreadData* threadData = nullptr;
    uint32_t threadDataIndex = 0;
    int sampleSequenceIndex = 0;
    uint32_t rayId = 0;
    uint32_t raySerial = 0;
    int marker[3] = {0, 0, 0};
    float shutterTime = 0.0f;
    Vector hitPoint;
    HitRecord hit;
    bool hasHit = false;
    void* samplingField = nullptr;
    Color resultMultiplier{1, 1, 1};
    double imageSample[2] = {0, 0};
    int pixel[2] = {0, 0};
    int sampleIndex = 0;
    // Bit 0: the ray carries channel data; bit 5: set by modules only (the core never sets it).
    uint32_t contextFlags = 0;
    // Opacity queries made of this context's hit (the core makes none).
    int opacityQueryCount = 0;
    // State spawned contexts inherit (bit 0).
    uint32_t inheritedState = 0;
    // The ray's second direction: set with the direction.
    Vector secondDir;
    // A primitive (or core mesh) and face the next trace passes over; none by default.
    struct SkippedHit {
        const GeometryGenerator* primitive = nullptr;
        int mesh = -1;
        int face = -1;
    } skipHit;
    uint8_t rayFlagByte = 0; // bit 4: lower precision
    ShadeData* shadeData = nullptr;
    ShadeInstance* shadeInstance = nullptr;
    GeometryGenerator* originatingPrimitive = nullptr;
    // The ray's window.
    float tMin = 0.0f;
    float tMax = 1e18f;
    int spawnKind = 0;
    // Volumes the ray travels in, innermost last; inherited by spawned contexts.
    KovaVolume* volumes[kMaxOpenVolumes] = {};
    // The material each open volume was entered through (null: not through a surface).
    const void* volumeMaterials[kMaxOpenVolumes] = {};
    int volumeCount = 0;
    // The shadeable shading this context's hit, while it shades.
    const void* hitMaterial = nullptr;
    // The volume of the surface at the hit (its BSDF's getVolume), set while it is shaded.
    KovaVolume* boundaryVolume = nullptr;
    // Where the volumes' segment of this ray starts: 0, or the window's start for a
    // continuation behind a transparent hit.
    float segmentStart = 0.0f;
    // Transparent hits this ray has gone through.
    int transparencyLevel = 0;
    // What the core's shade of the hit gave, part by part (the built-in render channels).
    struct ShadeParts {
        Color diffuse;    // the BRDF's diffuse colour
        Color lighting;   // direct light
        Color gi;         // the diffuse bounce
        Color reflection; // the BRDF's own draws
    } parts;
    // What GLSL shaders read and write (render_sequence.h). The frame's sequence data (set from
    // the renderer's by init).
    RenderSequenceData* renderSequence = nullptr;
    // The super-sample pair (count, index) and at once after it 24 bytes of sample state (the
    // pixel in its first two words for a camera sample): set for every camera sample, copied
    // into spawned children.
    int superSamples[2] = {1, 0};
    uint32_t sampleExtra[6] = {0, 0, 0, 0, 0, 0};
    // A second per-ray colour.
    Color secondRayColor{1, 1, 1};
    // The result of traceChild (the sequence data's fourteenth operation).
    Color tracedColor;
    // The render's environment colour seen along dir (black without a renderer).
    Color environment(const Vector& dir) const;
    // Set by the core on a ray a BSDF draws while its parent wants light-select entries: the
    // lights the ray reaches along its own segment add their weighted radiance into the entry
    // of their light select here, for the parent to file as it weighs the draw.
    LightSelectLayerRecord* drawnLightShares = nullptr;
    // Added to every dimension the sampler is asked for at this context (and to the draws'
    // sequence keys): a layered BSDF's layers draw apart. 0 but while a layer is asked.
    int dimensionBase = 0;
    // The environment override in force on this ray (inherited by spawns and continuations):
    // when it leaves the scene it answers envOverride->getTexColor in place of the
    // environment. The one setEnvironmentOverride set here, for the rays spawned afterwards
    // (and this ray's continuation when not spawnedOnly).
    TextureInterface* envOverride = nullptr;
    int envOverridePriority = 0;
    TextureInterface* spawnOverride = nullptr;
    int spawnOverridePriority = 0;
    bool spawnOverrideOnly = true;
    // The ray's direction as given (setRay sets it with rayDir).
    Vector rayVector;
    // Set on a hit when the parent context's hit was the back side of a surface with the same
    // shade data.
    bool backSide2 = false;
    // The ray's current state in each element of the settings' light-path table (null: the ray
    // follows no light paths; the core traces none of its own).
    const LightPathState* const* lightPathStates = nullptr;
    // The light the ray hit, whose interface 0xffff0002 answers its light-select index (null:
    // none; the core's lights are not hit).
    PluginBase* hitLight = nullptr;

private:
    double time_ = 0.0;
};

// The light-select accumulation of a BSDF lit through computeLighting: layer 0 when
// surfaceKind is 2, else lightSelectLayer; only a record carrying the context's
// lightSelectStamp files, lightSelectMult x colour x C_i into each enabled entry i it holds
// (added into a written entry, stored into a new one, the array taken from lightAllocator on
// first use).
void accumulateLightSelect(KovaContext& ctx, const Color& colour);

// The shading normal on the side the ray arrived from.
inline Vector viewerNormal(const KovaContext& ctx) {
    return ctx.backSide ? -ctx.shadingNormal : ctx.shadingNormal;
}

} // namespace KUtils

// IlluminatorKova: the volume shader's illuminator on the renderer core. It takes its flags from
// the shading context's ray type and lights a grid sample with the core's lights through a light
// context placed at the sample and a white BRDF of the sample's diffuse colour.
#pragma once

#include "fluid/volume/illuminator.h"
#include "fluid/volume/march_types.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/thread_data.h"

#include <cstdint>

namespace TrnRender {

// Flags from the ray type (the illuminator's flags word).
constexpr uint32_t kIllumFromEffectRay = 0x1; // with 0x20 or 0x40
constexpr uint32_t kIllumOwnPrimitive = 0x10; // the context started on this volume
constexpr uint32_t kIllumRayBit20 = 0x20;
constexpr uint32_t kIllumLightPath = 0x40;
constexpr uint32_t kIllumRayBit40000 = 0x80;
constexpr uint32_t kIllumRayBit1000 = 0x100;
constexpr uint32_t kIllumShadow = 0x200;
// Second flags.
constexpr uint32_t kIllumCameraDepth0 = 0x20;
constexpr uint32_t kIllumReflection = 0x40;
constexpr uint32_t kIllumRefraction = 0x80;

// A renderer volume enclosing a sample: its key in the render's volume list and how often the
// probe found the sample inside it.
struct EnclosingVolume {
    void* key = nullptr;
    int32_t count = 0;
};
constexpr int kMaxEnclosingVolumes = 16;
constexpr int kEnclosingProbeHits = 100;

// The renderer volumes holding world point p: a probe ray along dir (the context's marker keeps
// this module's volumes out) meets surfaces whose hit offers the volume interface; leaving a
// surface through its back side means p lies inside it (+1), entering one through its front side
// means p lies outside (-1), so a volume passed through whole nets 0 and is dropped. At most 100
// hits. The global volumes of the render's list follow, each counted once. Answers the number of
// entries in out (entries beyond its capacity are dropped), in order of discovery.
int collectEnclosingVolumes(KUtils::KovaContext& probe, const KUtils::Vector& p,
                            const KUtils::Vector& dir,
                            EnclosingVolume (&out)[kMaxEnclosingVolumes]);

// Merges light-select colours (sourceMask's entries of source, four floats each, times scale)
// into target's: only the entries target wants; an entry target has written is added to, a new
// one stored and its bit set, target's array made through its thread's allocator on first use.
// Without an array or an allocator nothing is written. Answers the entries merged.
int mergeLightSelect(KUtils::KovaContext& target, uint64_t sourceMask, const float* source,
                     const KUtils::Color& scale);

// The camera of the render as the illuminators keep it (world space).
struct CameraRecord {
    KUtils::Vector position;
    KUtils::Vector axis[3]; // the view's axes, the third negated
    float fov = 0.0f;
    int width = 0;
    bool orthographic = false;
    float anglePerPixel = 0.0f; // perspective: fov / width
    float pixelSize = 0.0f;     // orthographic
};

// The record of a render view: projection 1 is orthographic, whose pixel size is
// tan(fov / 2) x 2 x the view's two orthographic factors / width. An empty view (no width)
// gives an empty record.
CameraRecord cameraRecordOf(const KUtils::RenderView& view);

// A perspective camera's footprint of a ray from point along dir: with d the distance from the
// camera to point and e the angle per pixel, x d e and y d e at the point, then x e c and y e c
// per unit of distance, c the cosine between the camera-to-point direction and dir (1 when d
// is below 1e-4 of dir's length). Writes nothing and answers false for an orthographic or empty
// record.
bool perspectiveFootprint(const CameraRecord& cam, const KUtils::Vector& point,
                          const KUtils::Vector& dir, KUtils::Vector out[4]);

// A light-select set: the entries written and wanted, 64 colours of four floats (from its
// allocator, made on first use).
struct LightSelectSet {
    uint64_t mask = 0;
    uint64_t wanted = 0;
    float* colours = nullptr;
    KUtils::LightingResultsAllocator* allocator = nullptr;
};

// The merge rule into a set: mask's entries of source (four floats each) times scale, those
// target wants; an entry target has is added to, a new one stored and its bit set. target's
// array is made through its allocator on first use; without either nothing is written.
void mergeLightSelectSet(LightSelectSet& target, uint64_t mask, const float* source,
                         const float scale[3]);

class MyWhiteBRDF;

// A surface sample's secondary rays as the march asks for them (world space).
struct SurfaceRays {
    KUtils::Vector point;
    KUtils::Vector normal;
    KUtils::Vector reflected; // the reflection's direction
    KUtils::Color factor{1, 1, 1};
    int depth = 0;
    int maxDepth = 0;
    float threshold = 0.001f; // the least ray weight worth a ray
    int texmap = -1;          // the shader's map scaling the reflection weight; -1 none
    bool refract = false;
    float reflectFraction = 0.0f;
    KUtils::Vector tangent; // the refraction's tangent part, times tangentScale
    float tangentScale = 1.0f;
    KUtils::Vector direction;
    float cosTerm = 0.0f;    // its square root scales the tangent direction (0 when negative)
    float indexRatio = 1.0f; // times the normal, negated when cosSign is negative
    float cosSign = 1.0f;
};
struct SurfaceRayResults {
    KUtils::Color reflection;
    KUtils::Color refraction;
    bool refracted = false;
};

class IlluminatorKova : public TrnVolume::VolumeShader::Illuminator {
public:
    IlluminatorKova() = default;
    // A record is copied into and out of its store at every query: the enclosing volumes are
    // copied up to their count only, the entries behind it being no part of the value.
    IlluminatorKova(const IlluminatorKova& other);
    IlluminatorKova& operator=(const IlluminatorKova& other);
    // Frees the light-select arrays through their allocator.
    ~IlluminatorKova() override;

    // Binds the shading context and the volume; flags and second flags from the ray type, the
    // path throughput back to 1. Records are copied between queries, so every query binds again.
    // volumePrimitive is the primitive as the core's hits and contexts name it.
    void bind(const KUtils::KovaContext* ctx, const TrnVolume::VolumeShader* volume,
              const KUtils::GeometryGenerator* volumePrimitive);
    // The light at grid point p for the diffuse colour: the core's lights evaluated through a
    // light context at the point's world position (black without a context or renderer). The
    // light context hides this module's volumes from its shadow rays: the core's shadow rays
    // only know blocked or free, and the volume's own attenuation is the march's.
    TrnVolume::AColor& gatherLight(TrnVolume::AColor& out, const TrnVolume::Vector& p,
                                   const TrnVolume::AColor& diffuse, void* a, void* b) override;
    int rayDepth() const override { return m_ctx ? m_ctx->rayDepth : 0; }

    // Collects the volumes enclosing world point p into enclosing and opens them on ctx, its
    // previous open volumes closed first; the outermost opens first, so the innermost is the
    // context's current volume. Answers the number opened.
    int openEnclosingVolumes(KUtils::KovaContext& ctx, const KUtils::Vector& p);

    // The footprint of the context's ray from the camera record (perspectiveFootprint at the
    // ray's origin); nothing without a context or for an orthographic camera.
    void pixelFootprint(TrnVolume::Vector out[4]) override;
    // The camera record from the core's render view (an empty one without a context).
    void fillCameraRecord();

    // The render elements of the render's channel list (by alias) this ray writes, into
    // elementBits, and the march's result slots they are written from into the request mask
    // (113 and 115 both from the element colour, 0x800). Rays at depth 0
    // only, but for the diffuse colour (0x100) of a geometry-mode volume without the light cache
    // and the self-illumination (0x200) of a light-select render with alias 108, which are asked
    // with their channel colour cleared. The custom channels (0x1000 normal, 0x2000 depth pair,
    // 0x4000 id) need a camera ray of pass 2 and their channel number set; the normal also
    // needs a light-path value of 0.
    void prepareRenderElements(bool geometryMode, bool lightCacheOn);
    // The own light-select colours times the context's result multiplier into its set, then
    // each element bit's result slot through the context's channel writer by alias (115
    // through its second writer); the depth
    // pair is (-(depth / x), x) with x = 1.00001 - transmittance[1], the normal (camera space)
    // (0, 0, 1) when shorter than 1e-3.
    void writeRenderElements(KUtils::KovaContext& ctx);
    // Scales the context's channel record and the own light-select colours.
    void scaleResults(float a, float b, float c) override;
    // Adds weight x the sample's diffuse colour x each light-select colour the cache gave into
    // the own set.
    void addWeightedResults(const TrnVolume::Color& weight) override;
    // The light-select colours the cache gave, times the sample's diffuse colour and the
    // context's result multiplier, into the context's set (only when the lighting came from the
    // cache).
    void mergeCachedLightSelect(KUtils::KovaContext& ctx);
    // Releases the light-select arrays through their allocator.
    void releaseLightSelect();
    // The indirect light at a light context placed at a sample of a volume that receives GI:
    // the core's irradiance there is kept as the 110 element; times the diffuse colour and
    // giFactor it is added to lit and kept as the 108 element. Black while GI is off for the
    // context.
    void addIrradiance(KUtils::KovaContext& light, const TrnVolume::AColor& diffuse, float giFactor,
                       KUtils::Color& lit);
    // The march segment origin + t dir, t in [t0, t1] (world space), through the shader's render
    // cutter (worldToCutter, when given, into the cutter's space): only when asked, for a
    // record that needs colour, with exactly one volume open on the context. When the first
    // cutter hit is a back face and the point 1e-4 beyond it is not in the kept part of the
    // cutter, a context of the same kind traces on from there (the open volume taken off its
    // list meanwhile): its colour becomes the record's, which turns opaque and ended (flag 0x1),
    // and the answer is false (the march stops). True otherwise (the march goes on).
    bool continueThroughCutter(const KUtils::Vector& origin, const KUtils::Vector& dir, float t0,
                               float t1, const TrnVolume::GridTM* worldToCutter,
                               TrnVolume::MarchState& record, bool asked);
    // Attenuates c over distance through the context's open volumes (camera rays only): each
    // component times base^(distance - 1), base the volumes' transmittance over one unit. A base
    // above 0.9999 leaves it; one below 1e-17 (which the power would lose) is taken as 1e-18 and
    // the component becomes T x c / 1e-18, T the volumes' transparency over the segment
    // evaluated by a context of the same kind.
    void attenuate(KUtils::Color& c, float distance);
    // The reflection (ray type 0x8002) and refraction (0x8004) rays of a surface sample, each
    // from the point moved 0.001 along the normal (to the ray's side for the reflection, the
    // other for the refraction) and weighted: a reflection while depth < maxDepth, the threshold
    // below the largest component of the ray weight times the factor and the weight's sum above
    // 0.001; a refraction when asked, depth - 1 < maxDepth and its weight (1 - reflectFraction)
    // x factor positive and above the threshold, which makes opacity (1, 1, 1, 1). False (nothing
    // traced) without a context, on a light path (flag 0x8) or when skip is set.
    bool traceSurfaceRays(const SurfaceRays& q, SurfaceRayResults& out, float opacity[4],
                          bool skip = false);
    // The end of a light evaluation: the light context's light-select results merged into
    // output when given (a cache cell's set), else into the own set (dropped while a cache cell
    // is lit without one); the BRDF's light sum kept as the 112 element (0x20) and times the
    // diffuse colour as the 105 element (0x10).
    void finishLight(const KUtils::KovaContext& light, const MyWhiteBRDF& brdf,
                     const TrnVolume::AColor& diffuse, LightSelectSet* output);

    // The light-context flag: while set, each light evaluation leaves its light context (and
    // the light-select results on it) for the caller and takes it up again next time, instead
    // of adding its results into the shade's and releasing it. bind clears it and releases a
    // kept context; a copy never takes one (both would release it).
    bool keepLightContext = false;
    const KUtils::KovaContext* lightContext() const { return m_light; }

    uint32_t secondFlags = 0;
    float factor = 1.0f;
    EnclosingVolume enclosing[kMaxEnclosingVolumes];
    int enclosingCount = 0;
    CameraRecord camera;
    uint32_t elementBits = 0;
    int32_t customChannel[3] = {-1, -1, -1}; // normal, depth pair, id; -1 none
    LightSelectSet cacheLightSelect;
    LightSelectSet ownLightSelect;
    bool lightingFromCache = false;

private:
    const KUtils::KovaContext* m_ctx = nullptr;
    const KUtils::GeometryGenerator* m_primitive = nullptr;
    const TrnVolume::VolumeShader* m_volume = nullptr;
    uint32_t m_clearedElements = 0;         // asked for the march, not written
    KUtils::KovaContext* m_light = nullptr; // kept while keepLightContext
    void releaseLightContext();
    // A spawned ray of the given type from origin along dir with this volume as its origin;
    // answers weight x its colour.
    KUtils::Color traceSpawned(const KUtils::Vector& origin, const KUtils::Vector& dir,
                               const KUtils::Color& weight, uint64_t rayType);
    // Every field but the base's, by the copy rule (the copy constructor and assignment).
    void copyFields(const IlluminatorKova& other);
    // Masks and entries of from into to's own array (made through to's allocator, or from's
    // when to has none).
    static void copyLightSelect(LightSelectSet& to, const LightSelectSet& from);
};

} // namespace TrnRender

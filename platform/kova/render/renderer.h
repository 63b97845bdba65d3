// The render's core object as shading sees it: the scene, the settings, the materials of the
// core's meshes, the light integrator and the background. trace() is the core's shading loop
// (shade_loop.cpp).
#pragma once

#include "platform/kova/render/attribute_value.h"
#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/light_interface.h"
#include "platform/kova/render/message_sink.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_channel_list.h"
#include "platform/kova/render/render_sequence.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/render/volume.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KUtils {

// The light-path table of the settings: each element names the channel its accepted paths go
// to and its automaton's start state; a state is accepting or not and moves on a label by its
// first transition whose label holds every bit of it. Empty by default (the core traces no light
// paths); tests fill it. Not owned: the states outlive the settings' use.
struct LightPathState {
    struct Transition {
        uint64_t label = 0;
        const LightPathState* next = nullptr;
    };
    int accepting = 0;
    std::vector<Transition> transitions;
    // The state label moves to, or null (no transition holds it, or its next state is null).
    const LightPathState* step(uint64_t label) const {
        for (const Transition& t : transitions) {
            if ((t.label & label) == label) {
                return t.next;
            }
        }
        return nullptr;
    }
};
struct LightPathElement {
    uint64_t channelMask = 0;
    bool lightSelectLabel = false;
    bool thirdLabel = false;
    int lightingResultsIndex = -1; // 64 or more: skipped
    int channelLayoutIndex = -1;
    const LightPathState* start = nullptr;
};

// What the settings' interface 0x77fc9619 answers: a record whose first int after its table is
// the emission switch the light BSDF reads (non-zero: emission suppressed).
class EmissionSettings {
public:
    static constexpr int64_t kId = 0x77fc9619;
    virtual ~EmissionSettings() = default;
    int suppressEmission = 0;
};

struct RenderSettings {
    int maxDepth = 5;
    bool gi = true;
    int giDepth = 3;   // diffuse bounces a path may take
    int giSamples = 1; // diffuse spawns per shade
    int maxTransparencyLevels = 50;
    float shutterEfficiency = 1.0f; // 1 for a box shutter
    float lightThresholdScale = 1.0f;
    int renderThreads = 1;
    int threadDataCount = 1;
    uint32_t seed = 0;
    bool traceReflectRefract = true;
    bool depthOverride = false;
    int depthOverrideValue = 0;
    // The depth limit a material of depth -1 takes: the override while it is on.
    int overrideDepth() const { return depthOverride ? depthOverrideValue : maxDepth; }

    // What the BSDF family reads (the core itself does not act on these).
    bool keepGlossyOnFlag4Rays = false;
    float maxRayDistance = 0.0f; // 0: off
    // The maximum ray distance: 1e18 while it is off.
    float rayDistanceLimit() const { return maxRayDistance > 0.0f ? maxRayDistance : 1e18f; }
    bool refraction = true;
    bool refractGIRays = true;
    bool colorExponentOn = false;
    float colorExponent = 1.0f;
    float hairOpacity = 1.0f;
    float getHairOpacity(const KovaContext&) const { return hairOpacity; }
    // adjustReflectColorForGI moves reflection into diffuse on GI rays (bsdf.h).
    bool reflectionToDiffuseOnGI = false;
    EmissionSettings emission;
    // 0x77fc9619: the emission record; null for other ids.
    void* getInterface(int64_t id) { return id == EmissionSettings::kId ? &emission : nullptr; }
    // The lighting-results indices emission is filed at (-1: none).
    int emissionIndex[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::vector<LightPathElement> lightPaths;
    // What GLSL shaders read: the offset of their spawned rays, and whether rays flagged 0x10
    // trace (secondaryRayOption).
    float rayBias = 1e-4f;
    bool secondaryRays = true;
};

// The light of a shade; the core's own has no lights (its light samples answer black).
//
// Both halves of multiple importance sampling, by the power heuristic: a BRDF weights each
// light sample it is handed by p^2 / (v^2 + p^2) (p the light's density, v its own for the
// direction): its highlights always, its diffuse part while useLightMIS answers true; a ray it
// draws that reaches a light (or emitting geometry) then takes that light times
// v^2 / (v^2 + p^2), v the drawn context's sampleDensity (shade_loop.cpp has the rules).
class LightIntegrator {
public:
    virtual ~LightIntegrator() = default;
    // The sum over the lights of the mean over each one's samples of brdf.eval(..., flags),
    // the light colour in the renderer's unit (arriving light / pi). With shares each
    // light-select entry's part of the sum is added into shares (its mask and colours) and
    // nothing is filed; without, the parts are filed into ctx's lighting results.
    virtual Color lightSamples(KovaContext& ctx, BRDFSampler& brdf, int flags,
                               LightSelectLayerRecord* shares = nullptr) {
        return Color();
    }
    // The raw lighting E the family asks for itself: the light samples through eval with
    // flags 1, plus while GI is on the diffuse bounce through brdf's own draws of kind 2, the
    // sum divided per channel by brdf.getDiffuseColor(white) (0 where that is 0). The light
    // samples' light-select shares, divided the same way, go into the context's current layer
    // record with its stamp (accumulateLightSelect files them); nothing is filed here.
    virtual Color computeLighting(KovaContext& ctx, BRDFSampler& brdf);
    // The lighting of a given BRDF: the light samples through eval with flags 3, into out,
    // not normalised.
    virtual void lightBRDF(Color& out, KovaContext& ctx, BRDFSampler& brdf) {
        out = lightSamples(ctx, brdf, kEvalDiffuse | kEvalHighlight);
    }
    virtual bool useLightMIS() const { return false; }
    // Whether the light samples of ctx's shade are weighted against its BSDF's draws: only
    // where the draws are traced.
    virtual bool useLightMIS(const KovaContext& ctx) const { return useLightMIS(); }
    // The lights a BSDF-spawned ray reaches within (ctx.tMin, end) along its ray (end 1e18 for
    // a ray that leaves the scene: lights at infinity too), each weighted against their light
    // samples.
    virtual Color lightsAlongRay(const KovaContext& ctx, float end) { return Color(); }
    // The weight of the emission seen at ctx's hit: 1 unless the surface is sampled as a light
    // and ctx's ray was drawn by a BSDF.
    virtual float emissionWeight(const KovaContext& ctx) { return 1.0f; }
};

class KovaRenderer;
class CoreMesh;
class CoreLightIntegrator;
class KovaSequenceData;

// What an irradiance prepass would answer (the core has none: nothing implements it).
class IrradianceSampler {
public:
    virtual ~IrradianceSampler() = default;
    // The irradiance at ctx's point about normal.
    virtual Color getIrradiance(const KovaContext& ctx, const Vector& normal) = 0;
    // Adds a sample of irradiance at ctx's point.
    virtual void addSample(const KovaContext& ctx, const Color& irradiance) = 0;
};

// Which hits stop a shadow ray towards one light: a light may let the shadows of some of the
// core's meshes through (asked with the mesh's object id; other hits always stop the ray).
class ShadowFilter {
public:
    virtual ~ShadowFilter() = default;
    virtual bool castsShadow(int objectId) const = 0;
};

// The render's indirect light: the diffuse estimate the core's GI takes at a shading point.
class DefaultGlobalLightManager {
public:
    explicit DefaultGlobalLightManager(KovaRenderer& renderer) : renderer_(renderer) {}
    // The mean radiance over settings.giSamples cosine-distributed directions about ctx's
    // shading normal from its hit point (irradiance / pi), times weight's colour; black when GI
    // is off for the context or the weight is black, and for a volume sample's light context
    // (kRayLightContext) on a GI path. flags: reserved, 0.
    Color evalIndirect(KovaContext& ctx, const AColor& weight, int flags);

private:
    KovaRenderer& renderer_;
};

class KovaRenderer {
public:
    // The scene's attribute names (null: none), as the OSL services resolve them.
    AttributeRegistry* attributeRegistry = nullptr;
    explicit KovaRenderer(TraceScene& scene) : scene(scene) {}
    virtual ~KovaRenderer() = default;

    // The shadeable of a mesh (its material).
    void setMeshMaterial(int mesh, Shadeable* material) {
        meshMaterials_[mesh] = material;
        shadowOpacity_.store(0, std::memory_order_relaxed);
    }
    // The shadeable of a face of the core's mesh, as shadeableOf finds it for a hit.
    Shadeable* shadeableOfFace(int mesh, int face) const;
    // Whether every material of the core's meshes is opaque to shadow rays (ShadowOpacity) and
    // no module primitive is in the scene: then a shadow ray's first blocker ends it.
    bool shadowsStopAtFirstBlocker() const;
    // The shadeable of the context's hit: the mesh's material, else the primitive's.
    Shadeable* shadeableOf(const KovaContext& ctx) const;
    // Intersects ctx's ray and shades the hit; a miss gives the background (camera rays) or the
    // environment; a BSDF-spawned ray adds the lights it reaches.
    void trace(KovaContext& ctx);
    // The colour that reaches dist along dir: each transparent hit multiplies by its BSDF's
    // transparency, an opaque one gives black, as does a stack deeper than
    // maxTransparencyLevels (counted). Hits the filter lets through are passed over.
    Color traceShadow(KovaContext& ctx, Vector dir, float dist,
                      const ShadowFilter* filter = nullptr);
    int maxDepth() const { return settings.overrideDepth(); }
    // The GI object query: whether a diffuse bounce is taken from ctx.
    bool giOn(const KovaContext& ctx) const {
        return settings.gi && ctx.giDepth < settings.giDepth;
    }
    // The render-channel list (2005131001), the global volume list (2008120801), the GLSL
    // extender (2012112601), the metres scale (2007041201, only when set) and the camera
    // description (2017062101); else null.
    virtual void* getInterfaceByID(int64_t id);
    // The light-select entry of a light's id: identity, or the place of the id in
    // lightSelectRemap when that is set; -1 outside 0..63.
    int getRemappedLightSelectIndex(int id) const;
    // The geometry type code of ctx's hit: 0 for all of the core's geometry (neither 6434 nor
    // 6690).
    int geometryTypeOf(const KovaContext& ctx) const { return 0; }
    // The per-element sink of index: the core has none (null).
    void* getElementSink(int index) const { return nullptr; }
    // The irradiance lookup of a kind-3 context and the prepass lookup: the core has no
    // irradiance prepass (and makes no kind-3 contexts), so both answer black.
    Color irradianceLookup(const KovaContext& ctx) const { return Color(); }
    Color prepassLookup(const KovaContext& ctx) const { return Color(); }
    float shutterEfficiency() const { return settings.shutterEfficiency; }
    float lightThresholdScale() const { return settings.lightThresholdScale; }

    void countVolumeMiss() { volumeMisses.fetch_add(1, std::memory_order_relaxed); }
    void countTransparencyOverflow() {
        transparencyOverflows.fetch_add(1, std::memory_order_relaxed);
    }
    // A non-finite value a BSDF answered (eval, E, a draw's weight, spawn weight or density),
    // or a draw's density of 0 or below: dropped, never added.
    void countDroppedShading() { droppedShading.fetch_add(1, std::memory_order_relaxed); }

    TraceScene& scene;
    RenderSettings settings;
    uint32_t channelFlags = 0;
    LightIntegrator defaultLights;
    LightIntegrator* lightIntegrator = &defaultLights;
    Color background;
    // What rays other than camera rays see when they leave the scene (with the dome lights).
    Color environment;
    Shadeable* defaultMaterial = nullptr;
    GlobalVolumeList volumes;
    RenderChannelTable* channels = nullptr; // the render's list, when it has one
    RenderView view;                        // the camera of the render (a render job sets it)
    std::vector<int> lightSelectRemap;      // ids in entry order; empty: identity
    // The frame buffer's light-select planes: (name, entry); plane "ls_<name>.R/.G/.B".
    std::vector<std::pair<std::string, int>> lightSelectPlanes;
    // The object id of a hit for the object-id channel: a core mesh's own, else the mesh id + 1
    // (0 for no hit or a primitive).
    virtual float objectIdOf(const KovaContext& ctx) const;
    // The world-space velocity of the hit point, in units per shutter interval.
    virtual Vector velocityOf(const KovaContext& ctx) const;
    // A core mesh (not owned) whose hits get its shade data, normals and materials.
    void addCoreMesh(CoreMesh* mesh);
    CoreMesh* coreMeshOf(int meshId) const;
    DefaultGlobalLightManager globalLights{*this};
    PhotonLog photons;
    std::atomic<uint64_t> volumeMisses{0};
    std::atomic<uint64_t> transparencyOverflows{0};
    std::atomic<uint64_t> droppedShading{0};
    // Where a render reports what it dropped (once per render); null: nowhere.
    KovaMessageSink* sink = nullptr;
    // The render's sequence data (sequence_data.h); null outside a render driver's render.
    KovaSequenceData* sequence = nullptr;
    // The render's log for materials (message, levelMessage); null: their lines are dropped.
    KovaMessageSink* log = nullptr;

    // What GLSL shaders ask of the render (render_sequence.h, README.md "GLSL services").
    int renderThreadCount() const { return settings.renderThreads; }
    // The core's light manager (null when the light integrator is not the core's).
    CoreLightIntegrator* lightManager() const;
    SampleGenerator& sampleGenerator() { return sampleGenerator_; }
    int maxTransparencyLevels() const { return settings.maxTransparencyLevels; }
    float rayBias() const { return settings.rayBias; }
    bool traceOption() const { return settings.traceReflectRefract; }
    bool secondaryRayOption() const { return settings.secondaryRays; }
    // The ray kernel's callback query (TraceScene::intersect).
    int intersect(RaycastQuery& ray, int threadIndex, IntersectCallback* callback, int reserved,
                  int firstKept) {
        return scene.intersect(ray, threadIndex, callback, reserved, firstKept);
    }
    // The adaptive sampler's run (light_interface.h).
    void runAdaptive(Color& out, AdaptiveColorSampler& sampler, KovaContext& ctx,
                     KovaContext* child, int sampleCount, int tag);
    // The render's origin offset: the core's world positions are true positions minus it.
    DVector originOffset;
    // The scene's metres scale, answered under 2007041201 when set.
    std::optional<MetersScaleRecord> metersScale;
    RenderRegion region;
    int frameNumber = 0;
    double frameTime = 0.0;
    RenderGlslExtender glslExtender;
    CoreCameraDescription cameraDescription{*this};
    // The running frame's GLSL sequence data (set by the render job while it runs), else null.
    RenderSequenceData* renderSequence = nullptr;

private:
    // getInterfaceByID's GLSL ids: 2012112601, 2007041201, 2017062101; else null.
    void* glslInterfaceByID(int64_t id);
    SampleGenerator sampleGenerator_{settings.seed};
    std::map<int, Shadeable*> meshMaterials_;
    std::map<int, CoreMesh*> coreMeshes_;
    // shadowsStopAtFirstBlocker's answer for the meshes: 0 not known yet, 1 yes, 2 no.
    mutable std::atomic<int> shadowOpacity_{0};
};

} // namespace KUtils

// The subsurface BSDF: a dipole-diffusion multiple scattering integrated by probe rays around the
// shading point, single scattering along the refracted ray (sampled by distance, lit through a
// Henyey-Greenstein phase function), and the cheap diffuse path of secondary rays; with the
// subsurface volume rays inside the object are attenuated and scatter there.
#pragma once

#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/light_interface.h"
#include "shader/bsdf/phase_brdf.h"
#include "shader/bsdf/sss_coefficients.h"

#include <atomic>
#include <cstdint>

namespace KUtils {

// Work the subsurface samplers did since the program started (for tests and benches).
struct SubsurfaceCounters {
    std::atomic<uint64_t> multipleSamples{0};
    std::atomic<uint64_t> probePasses{0};
    std::atomic<uint64_t> probeTraces{0};
    std::atomic<uint64_t> singleSamples{0};
};
SubsurfaceCounters& subsurfaceCounters();

class FastSSS2Volume;
class LightingResultsAllocator;

// Light-select results a sampler gathers over its samples: 64 entries of four floats from the
// thread's allocator on first use.
struct LayerResults {
    uint64_t written = 0;
    uint64_t enabled = ~uint64_t(0);
    LightingResultsAllocator* allocator = nullptr;
    float* colours = nullptr;

    LayerResults() = default;
    LayerResults(const LayerResults&) = delete;
    LayerResults& operator=(const LayerResults&) = delete;
    ~LayerResults() { release(); }

    // Every entry ctx wrote, times w, into this (set when not yet written, else added).
    void addFrom(const KovaContext& ctx, const Color& w);
    void scale(float f);
    // Into ctx's lighting results the same way (its array taken on first use).
    void mergeInto(KovaContext& ctx) const;
    void release();
};

// A context's ray-side state a subsurface sampler resets before lighting it.
void prepareLightingContext(KovaContext& nc);

class FastSSS2BSDF : public DiffuseBRDF_roughness {
public:
    ~FastSSS2BSDF() override = default;
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    void traceForward(KovaContext& ctx, bool traceFlag) override;
    Color getTransparency(const KovaContext& ctx) override;
    BRDFSampler* getBRDF(int side) override { return side == 1 ? nullptr : this; }
    KovaVolume* getVolume(const KovaContext&) override;

    void setup(KovaContext& ctx, const FastSSS2Params& params, const Color& diffuse,
               const Color& scatter, float scale, int level, int mode, FastSSS2Volume* volume);

    // The single-scattering term (raytraced or through the volume).
    Color singleScattering(KovaContext& ctx);
    // The multiple scattering plus the diffuse lighting times realizedReflectance.
    Color computeDiffuseScattering(KovaContext& ctx);
    // The probe-ray integration of the dipole profile about ctx's point; the per-layer results
    // go into layers' context (layersInto). bsdf may be none (inside the volume).
    static Color computeMultipleScattering(const ScatterCoefficients& c, KovaContext& ctx,
                                           FastSSS2BSDF* bsdf, KovaContext& layersInto);

    ScatterCoefficients coefficients;
    int lightsOnly = 0;
    int fromInside = 0;
    FastSSS2Volume* volume = nullptr;

private:
    Color subsurfaceShading(KovaContext& ctx, bool traceFlag, Color& single, Color& multiple);
    // The raw diffuse lighting E of the point (a Lambert of white colour about normal), asked of
    // the light integrator once per traceForward.
    Color diffuseLighting(KovaContext& ctx);
    Color lighting_;
    bool haveLighting_ = false;
};

// The pooled form: every shading point carries its own parameters.
class GLSLFastSSS2BSDF : public FastSSS2BSDF {
public:
    ~GLSLFastSSS2BSDF() override = default;
    FastSSS2Params params;
};

// Distance sampling along a refracted ray inside the medium, lit at each sample through the
// phase function.
class SSSSingleScatterSampler final : public AdaptiveColorSampler {
public:
    SSSSingleScatterSampler(const ScatterCoefficients& c, float exitDistance,
                            LightingResultsAllocator* allocator);
    Color sample(Color& out, KovaContext& ctx, KovaContext* child, float u, bool& valid) override;
    void scale(float factor) override { layers.scale(factor); }

    const ScatterCoefficients& block;
    PhaseFunctionBRDF phase;
    float exitDistance;
    LayerResults layers;
};

// Probe samples of the dipole profile: from one of the three entry points (one per channel, at
// its mean free path below the surface) over the outer hemisphere, then from an entry point over
// the inner one or from the point over the sphere; every hit on the object is lit and weighted by
// the profile over the four techniques' combined density.
class SSSMultipleScatterSampler final : public AdaptiveColorSampler {
public:
    SSSMultipleScatterSampler(KovaContext& ctx, const ScatterCoefficients& c, const Vector entry[3],
                              FastSSS2BSDF* bsdf, int renderId);
    Color sample(Color& out, KovaContext& ctx, KovaContext* probe, float u, bool& valid) override;
    void scale(float factor) override { layers.scale(factor); }

    KovaContext& shading;
    const ScatterCoefficients& block;
    Vector entry[3];
    float maxRadius = 1e18f;
    Color probability;
    Color realized;
    Vector T, B, N;
    FastSSS2BSDF* bsdf;
    int renderId;
    int groupFlag = 0;
    int groupValue = 0;
    LayerResults layers;
    int drawn = 0; // samples taken (the second number's dimension)

private:
    // One probe pass: up to five traces; adds into result.
    void pass(KovaContext& probe, Vector origin, Vector d, int technique, float w, Color& result);
};

// Whether a probe's hit counts for the shading point (the object, the clipper flags, the render
// id); flip set when the clipper asks for the hit's normals reversed.
bool subsurfaceHitCounts(KovaContext& shading, KovaContext& probe, int anyObject, int renderId,
                         bool& flip);
// The 16-bit render id of ctx's hit (its shade data's), 0 when none.
int renderIdOf(const KovaContext& ctx);
// Intersects probe's ray [tMin, tMax] from origin along dir, passing over the skipped hit, and
// takes the outcome (kind 2); false for no hit.
bool traceProbe(KovaContext& probe, Vector origin, Vector dir, float tMin, float tMax,
                const HitRecord* skip, int kind = 2);

} // namespace KUtils

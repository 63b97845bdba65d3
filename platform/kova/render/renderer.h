// The render's core object as shading sees it: the scene, the settings, the materials of the
// core's meshes, the light integrator and the background. trace() is the core's shading loop
// (shade_loop.cpp).
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/trace_scene.h"

#include <cstdint>
#include <map>

namespace KUtils {

struct RenderSettings {
    int maxDepth = 5;
    bool gi = true;
    uint32_t seed = 0;
    bool traceReflectRefract = true;
    bool depthOverride = false;
    int overrideDepth = 0;
};

// Direct light of a shade; the core's own answers black until lights are added.
class LightIntegrator {
public:
    virtual ~LightIntegrator() = default;
    virtual Color computeLighting(KovaContext& ctx, BRDFSampler& brdf) { return Color(); }
    virtual bool useLightMIS() const { return false; }
};

class KovaRenderer {
public:
    explicit KovaRenderer(TraceScene& scene) : scene(scene) {}
    virtual ~KovaRenderer() = default;

    // The shadeable of a mesh (its material).
    void setMeshMaterial(int mesh, Shadeable* material) { meshMaterials_[mesh] = material; }
    // The shadeable of the context's hit: the mesh's material, else the primitive's.
    Shadeable* shadeableOf(const KovaContext& ctx) const;
    // Intersects ctx's ray and shades the hit; a miss gives the background (camera rays) or the
    // environment (black here).
    void trace(KovaContext& ctx);
    Color traceShadow(KovaContext& ctx, Vector dir, float dist);
    int maxDepth() const {
        return settings.depthOverride ? settings.overrideDepth : settings.maxDepth;
    }

    TraceScene& scene;
    RenderSettings settings;
    uint32_t channelFlags = 0;
    LightIntegrator defaultLights;
    LightIntegrator* lightIntegrator = &defaultLights;
    Color background;
    Shadeable* defaultMaterial = nullptr;

private:
    std::map<int, Shadeable*> meshMaterials_;
};

} // namespace KUtils

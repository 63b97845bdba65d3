// What the render driver puts between the host's shading and the renderer core: the default
// render material of a host material with a diffuse map, a core light that leaves out the nodes
// its host light's exclusion list leaves out, and the host's atmospherics as one global volume
// of the core. Each reads only what it was given before the render: safe from its threads.
#pragma once

#include "platform/host/max_types.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/volume.h"

#include <memory>
#include <vector>

class Atmospheric;
class Texmap;

namespace KUtils {

// Lambert whose albedo is the map's colour at the hit, evaluated under a KovaInterface made
// from the hit: the surface's map channel 1 as UVW, the hit point and normal in world space (the
// context's camera space is the world).
class HostMapMaterial final : public CoreMaterial {
public:
    HostMapMaterial(Texmap* map, TimeValue t) : map_(map), time(t) {}
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override;
    // The albedo newBSDF uses.
    Color albedoAt(const KovaContext& ctx) const;

private:
    Texmap* map_;

public:
    TimeValue time; // the frame's, set before each frame
};

class KRenderMtl;

// A render material as the core's material of a mesh: its hits shade with the BSDFs of the
// render material's slots 5 and 6.
class RenderMtlShadeable final : public CoreMaterial {
public:
    explicit RenderMtlShadeable(KRenderMtl& m) : mtl_(m) {}
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override;
    void deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) override;

private:
    KRenderMtl& mtl_;
};

// A core light that does not light the objects (ids: the node handles) in excluded and whose
// shadow rays pass through the objects in shadowless.
class ExcludingLight final : public CoreLight, private ShadowFilter {
public:
    ExcludingLight(std::unique_ptr<CoreLight> inner, std::vector<int> excluded,
                   std::vector<int> shadowless = {});
    bool sample(const Vector& p, const Vector& n, float u1, float u2,
                LightSample& out) const override;
    bool reaches(const KovaContext& ctx) const override;
    const ShadowFilter* shadowFilter() const override;
    bool usesSampleValues() const override { return inner_->usesSampleValues(); }

private:
    bool castsShadow(int objectId) const override;
    std::unique_ptr<CoreLight> inner_;
    std::vector<int> excluded_;   // sorted
    std::vector<int> shadowless_; // sorted
};

// The active atmospherics of a frame, in the scene's order, over each ray segment the core
// hands its global volumes: a camera segment's colour is shaded through each in turn and what
// they hold back adds to the pixel's opacity; a shadow segment's is only attenuated.
// The host's atmospherics active at t, in the scene's order, each updated for the frame.
std::vector<Atmospheric*> updateActiveAtmospherics(TimeValue t);

class AtmosphereVolume final : public KovaVolume {
public:
    AtmosphereVolume(std::vector<Atmospheric*> atmospherics, TimeValue t)
        : atmospherics_(std::move(atmospherics)), time_(t) {}
    void shadeSegment(KovaContext& ctx, float tStart, float tEnd) override;
    bool empty() const { return atmospherics_.empty(); }

private:
    std::vector<Atmospheric*> atmospherics_;
    TimeValue time_;
};

} // namespace KUtils

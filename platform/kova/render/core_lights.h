// The core's built-in lights and the light manager that gives shading their light.
//
// The light-sample step (CoreLightIntegrator::lightSamples, under computeLighting, lightBRDF
// and the highlight pass): for each light and each of its subdivs^2 samples the light gives a
// direction, a colour (what reaches the point before the BRDF, without the cosine), the
// unshadowed colour and a probability (per solid angle on the scale where the uniform
// hemisphere is 1; delta lights pass 1e18). A shadow ray towards the light decides whether the
// colour arrives; both colours are divided by pi (the renderer's light unit), then
// brdf.eval(ctx, dir, colour, unshadowed, prob, flags) is called and its result, divided by
// the sample count, is added. The core never sums light itself: every contribution passes
// through the BRDF's eval. Samples with probability 0 or a non-finite colour, and non-finite
// eval results, are dropped and counted. Lights are sampled about the shading normal on the
// viewer's side.
//
// The other half: lights that can be hit (rectangle, sphere, dome, emitting meshes and
// module primitives) are also
// reached by the rays BSDFs draw, which take them weighted by the power heuristic
// v^2 / (v^2 + p^2) against the BRDF's p^2 / (v^2 + p^2) on the light samples (renderer.h): a
// BRDF's own draws always, its diffuse bounces (flagged GI) while useLightMIS answers true for
// the drawing context, else none. A draw of density 1e18 or more (a mirror, sharp glass) takes
// a light whole; delta lights are reached by light samples only. With sampleAreaLights off
// lights that can be hit are left to the BSDF draws, which take them whole.
#pragma once

#include "platform/kova/render/emitter_surface.h"
#include "platform/kova/render/light_interface.h"
#include "platform/kova/render/renderer.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace KUtils {

class CoreMesh;

struct LightSample {
    Vector dir;     // unit, from the point towards the light
    float dist = 0; // to the light (1e18 for lights at infinity)
    Color colour;   // arriving when unblocked
    Color unshadowed;
    float prob = 0; // per solid angle, uniform hemisphere = 1; 1e18 for delta lights
};

constexpr float kDeltaLightProb = 1e18f;

// What a ray finds of a light it reaches.
struct LightHit {
    float dist = 0; // along the ray (1e18 for lights at infinity)
    Color radiance;
    float prob = 0; // the density sample() gives the direction, on its scale
};
constexpr int kEvalDiffuseAndHighlight = kEvalDiffuse | kEvalHighlight;

class CoreLight {
public:
    virtual ~CoreLight() = default;
    // A sample towards the light seen from p (normal n) from (u1, u2); false when the light
    // cannot reach p.
    virtual bool sample(const Vector& p, const Vector& n, float u1, float u2,
                        LightSample& out) const = 0;
    // Whether the light reaches the surface of ctx's hit at all (a light may leave objects
    // out); the integrator asks before sampling.
    virtual bool reaches(const KovaContext& ctx) const { return true; }
    // The objects whose shadows the light's shadow rays pass over; null: every object's stops
    // them.
    virtual const ShadowFilter* shadowFilter() const { return nullptr; }
    // Whether sample reads (u1, u2): a light from one point or one direction does not, and
    // the integrator then draws no sampler values for it.
    virtual bool usesSampleValues() const { return true; }
    // The light seen along the unit direction dir from p (normal n of the surface the ray
    // leaves) nearer than tMax, with the density of its own sample towards it from p; false
    // when the ray does not reach it (always, for a light from one point or direction).
    virtual bool hit(const Vector& p, const Vector& n, const Vector& dir, float tMax,
                     LightHit& out) const {
        return false;
    }
    int subdivs = 1;
    bool castShadows = true;
    int lightSelect = -1;
};

// Radiant intensity I: irradiance I cos(theta) / r^2.
class PointLight final : public CoreLight {
public:
    PointLight(Vector position, Color intensity) : position(position), intensity(intensity) {}
    bool sample(const Vector& p, const Vector& n, float, float, LightSample& out) const override;
    bool usesSampleValues() const override { return false; }
    Vector position;
    Color intensity;
};

// A point light inside a cone: full inside cone - falloff (half angles, degrees), smoothstep
// to 0 at the cone's edge.
class SpotLight final : public CoreLight {
public:
    SpotLight(Vector position, Vector direction, Color intensity, float coneDegrees,
              float falloffDegrees);
    bool sample(const Vector& p, const Vector& n, float, float, LightSample& out) const override;
    bool usesSampleValues() const override { return false; }
    Vector position, direction;
    Color intensity;
    float cosOuter, cosInner;
};

// Irradiance E from direction (the direction light travels).
class DirectionalLight final : public CoreLight {
public:
    DirectionalLight(Vector direction, Color irradiance);
    bool sample(const Vector& p, const Vector& n, float, float, LightSample& out) const override;
    bool usesSampleValues() const override { return false; }
    Vector direction;
    Color irradiance;
};

// A one-sided rectangle of radiance L, centre c, edges u and v (full lengths), facing normal;
// sampled uniformly by area.
class RectLight final : public CoreLight {
public:
    RectLight(Vector centre, Vector edgeU, Vector edgeV, Color radiance);
    bool sample(const Vector& p, const Vector& n, float u1, float u2,
                LightSample& out) const override;
    bool hit(const Vector& p, const Vector& n, const Vector& dir, float tMax,
             LightHit& out) const override;
    Vector centre, edgeU, edgeV, normal;
    float area;
    Color radiance;
};

// A sphere of radiance L, sampled by the cone of directions it subtends.
class SphereLight final : public CoreLight {
public:
    SphereLight(Vector centre, float radius, Color radiance)
        : centre(centre), radius(radius), radiance(radiance) {}
    bool sample(const Vector& p, const Vector& n, float u1, float u2,
                LightSample& out) const override;
    bool hit(const Vector& p, const Vector& n, const Vector& dir, float tMax,
             LightHit& out) const override;
    Vector centre;
    float radius;
    Color radiance;
};

// A constant radiance from every direction, cosine-sampled about the normal; reached by rays
// that leave the scene.
class DomeLight final : public CoreLight {
public:
    explicit DomeLight(Color radiance) : radiance(radiance) {}
    bool sample(const Vector& p, const Vector& n, float u1, float u2,
                LightSample& out) const override;
    bool hit(const Vector& p, const Vector& n, const Vector& dir, float tMax,
             LightHit& out) const override;
    Color radiance;
};

// The faces of a core mesh whose material emits (UniformEmitter), sampled as one light:
// a face chosen by area, a point uniform on it. Both sides emit. The mesh's first motion
// sample is sampled.
class MeshLight final : public CoreLight {
public:
    // Null when no face of mesh emits.
    static std::unique_ptr<MeshLight> of(const CoreMesh& mesh);
    bool sample(const Vector& p, const Vector& n, float u1, float u2,
                LightSample& out) const override;
    // The density of the light's sample from p towards a point of face at distance dist,
    // seen under the cosine cosLight with the face's normal; 0 when face does not emit.
    float density(int face, float dist, float cosLight) const;
    int meshId() const { return meshId_; }
    float area() const { return area_; }

private:
    struct Face {
        Vector a, e1, e2, normal;
        Color radiance;
        float cumulative; // area of the faces up to this one's end
    };
    std::vector<Face> faces_;
    std::vector<int> lightFace_; // by mesh face: its index in faces_, or -1
    float area_ = 0.0f;
    int meshId_ = -1;
};

// A module primitive whose surface emits (its shadeable a UniformEmitter, its surface an
// EmitterSurface), sampled as one light: a point uniform by area. Both sides emit.
class PrimitiveLight final : public CoreLight {
public:
    // Null when the primitive offers no surface, its shadeable emits nothing, or its area is 0.
    static std::unique_ptr<PrimitiveLight> of(GeometryGenerator& primitive);
    bool sample(const Vector& p, const Vector& n, float u1, float u2,
                LightSample& out) const override;
    // The density of the light's sample from p towards a point of its surface at distance
    // dist, seen under the cosine cosLight with the surface's normal there.
    float density(float dist, float cosLight) const;
    const GeometryGenerator* primitive() const { return primitive_; }
    float area() const { return area_; }

private:
    const GeometryGenerator* primitive_ = nullptr;
    const EmitterSurface* surface_ = nullptr;
    Color radiance_;
    float area_ = 0.0f;
};

// The render's lights and the direct-light step.
class CoreLightIntegrator final : public LightIntegrator {
public:
    void add(std::unique_ptr<CoreLight> light) { lights_.push_back(std::move(light)); }
    // A module's light (not owned): in the diffuse pass every module light is asked
    // isEnabledFor before the core's lights are sampled (the last light of the loop gets
    // lightFinished's final), and the enabled ones illuminate after them.
    void addModuleLight(LightInterface* light) {
        if (light) {
            moduleLights_.push_back(light);
        }
    }
    int moduleLightCount() const { return int(moduleLights_.size()); }
    // The photon pass (the core maps none; the log keeps them): each module light's
    // photonCount() photons, at most maxPerLight, each started through emitPhoton(ctx, 1 / n)
    // with n the light's photons, so the photons carry the light's power between them. Answers
    // the photons asked for.
    int64_t emitPhotons(KovaContext& ctx, int maxPerLight);
    // mesh's emitting faces as a light (nothing when none emits); the mesh must outlive the
    // integrator's use. Answers whether a light was added.
    bool addEmitters(const CoreMesh& mesh);
    // A module primitive whose surface emits as a light (nothing when it offers no
    // EmitterSurface or emits nothing); it must outlive the integrator's use. Answers whether a
    // light was added.
    bool addEmittingPrimitive(GeometryGenerator& primitive);
    int count() const { return int(lights_.size()); }
    CoreLight* get(int i) const { return lights_[size_t(i)].get(); }
    Color lightSamples(KovaContext& ctx, BRDFSampler& brdf, int flags,
                       LightSelectLayerRecord* shares = nullptr) override;
    bool useLightMIS() const override { return lightMIS; }
    // lightMIS, where the context's diffuse bounce is traced (its depth below the limit and GI
    // on for it).
    bool useLightMIS(const KovaContext& ctx) const override;
    Color lightsAlongRay(const KovaContext& ctx, float end) override;
    float emissionWeight(const KovaContext& ctx) override;
    // The weight of a light of density prob reached by the BSDF-spawned ray of ctx.
    float bsdfWeight(const KovaContext& ctx, float prob) const;
    // The light-sample step for one light into out; with finished 0 or 1, then
    // brdf.multiplyLight(ctx, the last sample's direction, 1 / n as grey) and
    // brdf.lightFinished(ctx, finished) (-1: neither).
    void evaluate(const CoreLight& light, Color& out, KovaContext& ctx, BRDFSampler& brdf,
                  int flags = kEvalDiffuseAndHighlight, int finished = -1);
    // Whether the light-sample step evaluates light at ctx (it reaches the point and is
    // sampled).
    bool evaluated(const CoreLight& light, const KovaContext& ctx) const;
    // What the GLSL natives call: out = scale x the mean of sampler.eval(..., flags 3) over the
    // light's samples (render_sequence.cpp); reserved is 0.
    void evaluate(const CoreLight& light, Color& out, KovaContext& ctx, BRDFSampler& sampler,
                  int reserved, float scale);
    bool lightMIS = true;
    // Off: lights that can be hit get no light samples; BSDF draws take them whole.
    bool sampleAreaLights = true;
    uint64_t dropped() const { return dropped_.load(); }

private:
    std::vector<std::unique_ptr<CoreLight>> lights_;
    std::map<int, const MeshLight*> meshLights_;
    std::map<const GeometryGenerator*, const PrimitiveLight*> primitiveLights_;
    std::vector<LightInterface*> moduleLights_;
    std::atomic<uint64_t> dropped_{0};
};

using LightManager = CoreLightIntegrator;

} // namespace KUtils

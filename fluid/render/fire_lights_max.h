// The light descriptor of a grid's fire-light node: a host light descriptor (the host's render
// and the atmosphere call Illuminate), the renderer's light (the Kova renderer finds it through
// GetInterface) and the fire lights themselves, filled by the grid's fire-light setup.
#pragma once

#include "fluid/render/fire_light_object.h"
#include "fluid/render/fire_lights.h"
#include "platform/host/light_desc.h"
#include "platform/kova/render/bsdf.h"
#include "platform/krender/krender.h"

class IVolumeShader3dsMax;

namespace KUtils {

// Lambert for light evaluation: eval's mask bit 1 answers max(0, w . n) x diffuse x light
// (with soft, damped by z^2 / (4 g^2 + z^2) for a light of size z); light passes on through the
// transparency colour.
class DiffuseBRDF : public BRDFSampler, public BSDFSampler {
public:
    DiffuseBRDF(Color diffuse, Color transparency) : diffuse(diffuse), transparency(transparency) {}
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float size, int flags) override;
    Color getTransparency(const KovaContext&) override { return transparency; }
    BRDFSampler* getBRDF(int) override { return this; }

    Color diffuse, transparency, second;
    bool soft = false;
};

} // namespace KUtils

namespace TrnRender {

class FireLightsKovaMax final : public ObjLightDesc,
                                public KUtils::KRenderLight,
                                public FireLightDescriptor {
public:
    // Cutoff 1e-6, 4 subdivisions and 4 caustic subdivisions until the grid's setup.
    FireLightsKovaMax(INode* node, IVolumeShader3dsMax* shader);
    ~FireLightsKovaMax() override;

    // The renderer's light for (0xFFFF, 0x12122005).
    BaseInterface* GetInterface(Interface_ID id) override;
    void DeleteThis() override { delete this; }
    // The fire lights at sc's point through a white Lambert: only a Kova shade context carries
    // the core context they need (black otherwise). Answers 1.
    BOOL Illuminate(ShadeContext& sc, Point3& normal, Color& color, Point3& dir, float& dot_nl,
                    float& diffuseCoef) override;
    Point3 LightPosition() override { return lightToCam.GetTrans(); }

    // One shadow sampler per thread-data slot of the core, made once.
    void renderBegin(KUtils::KovaCore* core) override;
    KUtils::LightInterface* getLightInterface() override { return &lights_; }

    FireLightsKova& fireLights() override { return lights_; }
    ObjLightDesc* hostDescriptor() override { return this; }
    bool affectsDiffuse() override { return affectDiffuse != FALSE; }

private:
    FireLightsKova lights_;
};

// Render hook entry 0: the descriptor of the shader's fire-light node (a FireLightDescriptor),
// null without memory.
void* newFireLightsDesc(INode* node, IVolumeShader3dsMax* shader);

} // namespace TrnRender

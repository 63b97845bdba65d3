// The glossy BSDFs' traced samples gathered as irradiance for a renderer's per-element sink:
// each sample's traced colour divided by the BSDF's colour, packed into the sink's record.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/light_interface.h"
#include "platform/kova/render/renderer.h"
#include "shader/bsdf/sss_coefficients.h"

namespace KUtils {

class GlossyIrrIntegrator final : public AdaptiveColorSampler, public IrradianceSampler {
public:
    GlossyIrrIntegrator(BRDFSampler& bsdf, int traceDiffuse, const Color& colour, int samples)
        : bsdf(bsdf), traceDiffuse(traceDiffuse), colour(colour), samples(samples) {}

    // One traced sample: the spawned context set up from u, traced; its spawn weight times its
    // colour, which every channel whose BSDF colour exceeds 1e-6 also gathers as irradiance.
    Color sample(Color& out, KovaContext& ctx, KovaContext* spawned, float u, bool& valid) override;
    void scale(float factor) override;
    // Spawns the BSDF's context (flag 0x800 added), runs the samples and packs the irradiance
    // into record (then three zero floats and 1e18); answers the irradiance.
    Color irradiance(KovaContext& ctx, IrradianceRecord& record);
    // The second operation answers 0; nothing is added.
    Color getIrradiance(const KovaContext&, const Vector&) override { return Color(); }
    void addSample(const KovaContext&, const Color&) override {}

    BRDFSampler& bsdf;
    int traceDiffuse;
    Color accumulated;
    Color colour;
    int samples;
    float lastWeight = 0.0f;
};

// A renderer's per-element sink, as the glossy traceForward hands it a reflection: it drives the
// integrator (its irradiance operation) as it needs and answers the traced colour. The core hands
// out none (getElementSink answers null); a renderer that has sinks answers this interface.
class ElementSink {
public:
    virtual ~ElementSink() = default;
    virtual Color traceElement(KovaContext& ctx, GlossyIrrIntegrator& integrator,
                               float reflectionParam, const Color& colour) = 0;
};

} // namespace KUtils

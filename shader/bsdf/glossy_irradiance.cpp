/*
 * Estimates irradiance by tracing a BSDF's own reflection samples and dividing out its colour. The
 * adaptive loop calls back into sample for each draw and uses scale to turn the sums into a mean,
 * all on one spawned context.
 */
#include "shader/bsdf/glossy_irradiance.h"

#include "platform/kova/render/kova_context.h"

#include <algorithm>

namespace KUtils {

Color GlossyIrrIntegrator::sample(Color& out, KovaContext& ctx, KovaContext* spawned, float u,
                                  bool& valid) {
    out = Color();
    valid = true;
    if (!spawned) {
        // A missing context counts as a valid black sample.
        lastWeight = 0.0f;
        return out;
    }
    const float w = bsdf.setupContext(ctx, *spawned, u, traceDiffuse);
    lastWeight = w;
    if (w == 0.0f) {
        return out;
    }
    spawned->trace();
    const Color& s = spawned->spawnWeight;
    const Color value{s.r * spawned->resultColor.r, s.g * spawned->resultColor.g,
                      s.b * spawned->resultColor.b};
    // A traced value of 2 over colour 0.5 gathers 4; the threshold avoids dividing by almost zero.
    if (colour.r > 1e-6f) {
        accumulated.r += value.r / colour.r;
    }
    if (colour.g > 1e-6f) {
        accumulated.g += value.g / colour.g;
    }
    if (colour.b > 1e-6f) {
        accumulated.b += value.b / colour.b;
    }
    out = value;
    return out;
}

void GlossyIrrIntegrator::scale(float factor) {
    accumulated = {accumulated.r * factor, accumulated.g * factor, accumulated.b * factor};
}

Color GlossyIrrIntegrator::irradiance(KovaContext& ctx, IrradianceRecord& record) {
    int id = kSamplerTagDefault;
    KovaContext* nc = bsdf.getNewContext(ctx, id, traceDiffuse);
    // Reset before the null test, so a refused spawn packs black instead of an earlier run's sums.
    accumulated = Color();
    if (nc) {
        nc->rayFlags |= 0x800;
        Color mean;
        runAdaptive(mean, *this, ctx, nc, samples, id);
        ctx.releaseContext(nc);
    }
    packIrradiance(accumulated, record.packed);
    record.zero[0] = record.zero[1] = record.zero[2] = 0.0f;
    record.distance = 1e18f;
    return accumulated;
}

} // namespace KUtils

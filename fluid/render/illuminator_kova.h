// IlluminatorKova: the volume shader's illuminator on the renderer core. It takes its flags from
// the shading context's ray type and lights a grid sample with the core's lights through a light
// context placed at the sample and a white BRDF of the sample's diffuse colour.
#pragma once

#include "fluid/volume/illuminator.h"
#include "platform/kova/render/kova_context.h"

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

class IlluminatorKova : public TrnVolume::VolumeShader::Illuminator {
public:
    // Binds the shading context and the volume; flags and second flags from the ray type, the
    // path throughput back to 1. Records are copied between queries, so every query binds again.
    void bind(const KUtils::KovaContext* ctx, const TrnVolume::VolumeShader* volume,
              const void* volumePrimitive);
    // The light at grid point p for the diffuse colour: the core's lights evaluated through a
    // light context at the point's world position (black without a context or renderer). The
    // light context hides this module's volumes from its shadow rays: the core's shadow rays
    // only know blocked or free, and the volume's own attenuation is the march's.
    TrnVolume::AColor& gatherLight(TrnVolume::AColor& out, const TrnVolume::Vector& p,
                                   const TrnVolume::AColor& diffuse, void* a, void* b) override;
    int rayDepth() const override { return m_ctx ? m_ctx->rayDepth : 0; }

    uint32_t secondFlags = 0;
    float factor = 1.0f;

private:
    const KUtils::KovaContext* m_ctx = nullptr;
    const TrnVolume::VolumeShader* m_volume = nullptr;
};

} // namespace TrnRender

// VolumeShader::Illuminator: how a renderer gives light to the volume shader. The marches, the
// light cache and the sample shading read and write its fields and call its operations; the
// render integration derives its own illuminators from it.
#pragma once

#include "fluid/volume/volume_shader.h"

#include <cstdint>

namespace TrnVolume {

// Bits of Illuminator::requestMask: which result slots the caller wants, one per slot.
constexpr uint32_t kIllumLightingMask = 0xff; // 0x1 .. 0x80 lighting components
constexpr uint32_t kIllumDiffuse = 0x100;
constexpr uint32_t kIllumEmission = 0x200;
constexpr uint32_t kIllumVelocity = 0x400;
constexpr uint32_t kIllumElementColor = 0x800;
constexpr uint32_t kIllumNormal = 0x1000;
constexpr uint32_t kIllumDepthA = 0x2000;
constexpr uint32_t kIllumDepthB = 0x4000;
constexpr int kIllumResultSlots = 15;

// Ray-kind bits the volume core reads or sets. The light cache also uses 0x1 as "lookup in
// progress" and sets 0x2 and 0x4 while it lights a cell.
constexpr uint32_t kRayKindLookup = 0x1;
constexpr uint32_t kRayKindLighting = 0x2;
constexpr uint32_t kRayKindLightingCell = 0x4;
constexpr uint32_t kRayKindStartsInside = 0x10;
constexpr uint32_t kRayKindTransparency = 0x200;

class VolumeShader::Illuminator {
public:
    Illuminator() = default;
    virtual ~Illuminator() = default;

    // Direct light arriving at grid point p for the diffuse colour; the two further arguments
    // are the renderer's and null from the volume core. The base answers black.
    virtual AColor& gatherLight(AColor& out, const Vector& p, const AColor& diffuse, void* a,
                                void* b);
    virtual int rayDepth() const { return 0; }
    // Uniform in [0, 0.999999): one LCG step of randomState.
    virtual float random();
    // Records the shader being shaded.
    virtual void beginSample(const VolumeShader* shader) { currentShader = shader; }
    // May scale the colour of a sample of an instanced volume's part; no action in the base.
    virtual void segmentSampleHook(Color& sampleColor, void* part) {
        (void)sampleColor;
        (void)part;
    }
    // The pixel's two image-plane footprint vectors at the ray origin, then their growth per
    // unit of distance. The base writes nothing (no camera footprint).
    virtual void pixelFootprint(Vector out[4]) { (void)out; }
    virtual void scaleResults(float a, float b, float c) {
        (void)a;
        (void)b;
        (void)c;
    }
    virtual void addWeightedResults(const Color& weight) { (void)weight; }

    uint32_t requestMask = 0;
    uint32_t rayKind = 0; // the flags word
    uint32_t randomState = 0;
    uint32_t visibilityMask = 0;
    float transmittance[4] = {1, 1, 1, 1};
    float pixel[2] = {0, 0};
    int32_t sampleCounter = 0;
    float jitter = 0.0f;
    float frameTimeFactor = 0.0f;
    int32_t threadIndex = 0;
    AColor results[kIllumResultSlots];
    AColor storedDiffuse;
    const VolumeShader* currentShader = nullptr;

    // The result slot of a request bit (0x1 -> 0 ... 0x4000 -> 14).
    AColor& result(uint32_t bit);
};

} // namespace TrnVolume

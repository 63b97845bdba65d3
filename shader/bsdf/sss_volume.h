// The media behind refracting closures: the clear glass medium that only carries an index of
// refraction, and the subsurface medium that attenuates rays inside the object, scatters light
// into them once (scatterMode 2 and above) and adds the multiple scattering (scatterMode 4).
//
// One pair per render thread of a pool set: each is written only by that thread's adders, and
// the subsurface medium keeps its own copies of the closure's parameters and colours, so a ray
// never reads another thread's closure or a list already back in its pool. A ray's entry and
// exit on one thread see one volume object.
#pragma once

#include "platform/kova/render/volume.h"
#include "shader/bsdf/sss_coefficients.h"

namespace KUtils {

class GlassVolumeIOR final : public KovaVolume {
public:
    // Clear: what lies behind passes unchanged (channel 100 receives the clear result).
    void shadeSegment(KovaContext& ctx, float tStart, float tEnd) override;
    float getIOR(const KovaContext&) override { return ior; }
    Color getUnitTransmittance(const KovaContext&) override { return {1, 1, 1}; }

    float ior = 1.0f;
};

class FastSSS2Volume final : public KovaVolume {
public:
    // The core's volume contract: the segment [tStart, tEnd] attenuates ctx's result by
    // T = m exp(-sigmaT d) and adds the light scattered into it.
    void shadeSegment(KovaContext& ctx, float tStart, float tEnd) override;
    float getIOR(const KovaContext&) override { return params.ior; }
    // exp(-min sigmaT), grey.
    Color getUnitTransmittance(const KovaContext& ctx) override;

    // The coefficients of the closure that last entered it.
    void coefficientsOf(ScatterCoefficients& c) const;
    // What the subsurface adder writes.
    void set(const FastSSS2Params& p, const Color& diffuseColour, const Color& scatterColour,
             float scaleValue, int coefficientMode);

    FastSSS2Params params;
    Color diffuse;
    Color scatter;
    float scale = 1.0f;
    int mode = 0;
    int isSet = 0;
};

} // namespace KUtils

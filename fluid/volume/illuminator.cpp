/*
 * Base light source: black light, a random stream and result slots.
 */
#include "fluid/volume/illuminator.h"

#include <bit>

namespace TrnVolume {

AColor& VolumeShader::Illuminator::gatherLight(AColor& out, const Vector& p, const AColor& diffuse,
                                               void* a, void* b) {
    (void)p;
    (void)diffuse;
    (void)a;
    (void)b;
    out = AColor{};
    return out;
}

float VolumeShader::Illuminator::random() {
    randomState = randomState * 1103515245u + 12345u;
    // The factor keeps the largest state from rounding up to 1.0f.
    return float(double(randomState) * (1.0 / 4294967296.0) * 0.999999);
}

AColor& VolumeShader::Illuminator::result(uint32_t bit) {
    // countr_zero(0) is 32, which would clamp to the last slot.
    const int slot = bit ? std::countr_zero(bit) : 0;
    return results[slot < kIllumResultSlots ? slot : kIllumResultSlots - 1];
}

} // namespace TrnVolume

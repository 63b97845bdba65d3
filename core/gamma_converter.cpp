/*
 * Applies a power or sRGB curve to the colour channels of float texels, and tabulates the same
 * curve for integer ones. The constructors fix mode, gamma and direction, and init derives the
 * exponent that apply uses. getInverse and getLookupTable build their objects on first request
 * under m_lock and keep them, so the pointers they return last as long as the converter.
 */
#include "core/gamma_converter.h"

#include <cmath>

namespace KUtils {

namespace {

constexpr float kMinGamma = 1e-6f;
// Stands for 1/gamma when gamma is 1e-6 or less, zero and negatives included. Inputs below 1 then
// end at kPowerFloor, those above 1 at kPowerCeiling, and 1 stays 1.
constexpr float kHugeExponent = 1e18f;

// c^p is e^(p ln c) with p ln c held to [-88.37626, 88.37626]; std::pow alone would
// overflow to infinity (or underflow to 0) where the curve stops at e^+-88.37626.
constexpr float kPowerCeiling = 0x1.6a0948p+127f; // expf(88.37626f)
constexpr float kPowerFloor = 0x1.6a0a88p-128f;   // expf(-88.37626f)

float power(float c, float p) {
    // Written as a negation so that NaN also gives 0. Zero and negative inputs end here whatever
    // the exponent.
    if (!(c > 0.0f)) {
        return 0.0f;
    }
    const float r = std::pow(c, p);
    // pow is monotonic in p ln c, so comparing its result finds the clamped cases without a
    // logarithm on the ordinary path.
    if (r > kPowerCeiling) {
        return kPowerCeiling;
    }
    if (r < kPowerFloor) {
        return kPowerFloor;
    }
    return r;
}

float srgbToLinear(float c) {
    return c < 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// The two pieces meet near 0.0031308 * 12.92 = 0.04045, the threshold of srgbToLinear. Negative
// inputs take the straight piece, so pow gets no negative base.
float linearToSrgb(float c) {
    return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

} // namespace

GammaLookupTable::GammaLookupTable(int kind_, int count_) : kind(kind_), count(count_) {
    if (count > 0) {
        values = new float[size_t(count)];
    }
}

// Resets pointer and count together; a second call, such as the destructor's, deletes null and
// does nothing.
void GammaLookupTable::releaseBuffer() {
    delete[] values;
    values = nullptr;
    count = 0;
}

GammaConverter::GammaConverter(int32_t mode, float gamma, int32_t inverse)
    : m_mode(mode), m_gamma(gamma), m_inverse(inverse ? 1 : 0) {
    init();
}

GammaConverter::GammaConverter(const GammaConverter& source, bool inverse)
    : m_mode(source.m_mode), m_gamma(source.m_gamma), m_inverse(inverse ? 1 : 0) {
    init();
}

void GammaConverter::init() {
    // For gamma 2.2 the exponent is 2.2 forward and about 0.4545 inverse. Other modes keep 1; sRGB
    // picks its direction in apply.
    m_exponent = 1.0f;
    if (m_mode == kPower) {
        if (!m_inverse) {
            m_exponent = m_gamma;
        } else {
            m_exponent = m_gamma <= kMinGamma ? kHugeExponent : 1.0f / m_gamma;
        }
    }
}

GammaConverter::~GammaConverter() {
    delete m_inverseConverter;
    for (GammaLookupTable* table : m_tables) {
        delete table;
    }
}

void GammaConverter::apply(float* rgba) const {
    switch (m_mode) {
    case kPower:
        for (int i = 0; i < 3; ++i) {
            rgba[i] = power(rgba[i], m_exponent);
        }
        break;
    case kSRGB:
        for (int i = 0; i < 3; ++i) {
            rgba[i] = m_inverse ? srgbToLinear(rgba[i]) : linearToSrgb(rgba[i]);
        }
        break;
    default:
        break;
    }
}

void GammaConverter::applyArray(float* rgba, int count) const {
    if (m_mode != kPower && m_mode != kSRGB) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        apply(rgba + 4 * i);
    }
}

GammaConverter* GammaConverter::getInverse() {
    CriticalSectionLock lock(m_lock);
    if (!m_inverseConverter) {
        // The new converter has its own tables and would build its own inverse, so asking it for
        // its inverse does not lead back to this object.
        m_inverseConverter = new GammaConverter(*this, m_inverse == 0);
    }
    return m_inverseConverter;
}

const GammaLookupTable* GammaConverter::getLookupTable(int kind) {
    if (kind == GammaLookupTable::kNone) {
        return nullptr;
    }
    // Held through search, fill and append, so two threads asking for one kind do not both add a
    // table.
    CriticalSectionLock lock(m_lock);
    for (const GammaLookupTable* table : m_tables) {
        if (table->kind == kind) {
            return table;
        }
    }
    int count = 0;
    float step = 0.0f;
    if (kind == GammaLookupTable::k8Bit) {
        count = 256;
        step = 1.0f / 255.0f;
    } else if (kind == GammaLookupTable::k16Bit) {
        count = 65536;
        step = 1.0f / 65535.0f;
    }
    GammaLookupTable* table = new GammaLookupTable(kind, count);
    for (int i = 0; i < count; ++i) {
        // Entry i holds the curve at i divided by the largest index: with gamma 2, 8-bit entry 128
        // is 0.502 squared, about 0.252. One channel is enough, as all three get the same curve.
        const float v = float(i) * step;
        float rgba[4] = {v, v, v, 1.0f};
        apply(rgba);
        table->values[i] = rgba[0];
    }
    // Until append succeeds only the local pointer holds the table, so a throw must delete it
    // here.
    try {
        m_tables.append(table);
    } catch (...) {
        delete table;
        throw;
    }
    return table;
}

} // namespace KUtils

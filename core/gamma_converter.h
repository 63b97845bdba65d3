// The transfer curve texture buffers apply to texels: none, a power gamma or the sRGB curve,
// in either direction, with an inverse converter and lookup tables for integer texels made on
// first request and kept for the converter's life.
#pragma once

#include "core/critical_section_lock.h"
#include "core/table.h"

#include <cstdint>

namespace KUtils {

// The transfer of every value of one integer texel size.
struct GammaLookupTable {
    static constexpr int kNone = 0;
    static constexpr int k8Bit = 1;  // 256 entries
    static constexpr int k16Bit = 2; // 65,536 entries

    GammaLookupTable(int kind, int count);
    ~GammaLookupTable() { releaseBuffer(); }
    GammaLookupTable(const GammaLookupTable&) = delete;
    GammaLookupTable& operator=(const GammaLookupTable&) = delete;

    void releaseBuffer();

    float* values = nullptr; // null when there are no entries
    int kind;
    int count;
};

class GammaConverter {
public:
    enum Mode : int32_t { kNone = 0, kPower = 1, kSRGB = 2 };

    // inverse 0: linear to encoded (power: c^gamma; sRGB: linear to sRGB); 1: the other way.
    GammaConverter(int32_t mode, float gamma, int32_t inverse);
    // The source's mode and gamma with the given direction.
    GammaConverter(const GammaConverter& source, bool inverse);
    ~GammaConverter();
    GammaConverter(const GammaConverter&) = delete;
    GammaConverter& operator=(const GammaConverter&) = delete;

    // Transforms red, green and blue of an RGBA colour in place; alpha is left alone.
    void apply(float* rgba) const;
    // apply on each of count RGBA colours laid out one after the other; nothing for count <= 0.
    void applyArray(float* rgba, int count) const;

    // The converter for the other direction, made once and owned by this one.
    GammaConverter* getInverse();
    // The table for integer texels of the kind (GammaLookupTable::k8Bit or k16Bit; another
    // nonzero kind gives a table without entries), made once; null for kind 0.
    const GammaLookupTable* getLookupTable(int kind);

    int32_t mode() const { return m_mode; }
    float gamma() const { return m_gamma; }
    int32_t inverse() const { return m_inverse; }
    float exponent() const { return m_exponent; }

private:
    void init();

    int32_t m_mode;
    float m_gamma;
    int32_t m_inverse;
    float m_exponent = 1.0f;
    Table<GammaLookupTable*, -1> m_tables;
    GammaConverter* m_inverseConverter = nullptr;
    CriticalSection m_lock{kCriticalSectionSpinCount};
    int32_t m_made = 1;
};

} // namespace KUtils

// The per-buffer texel converter: decodes stored texels to linear colour through the buffer's
// optional colour transfer (a GammaConverter), by a lookup table for the 8- and 16-bit
// unsigned types, by the converter itself for the other integer and half types, and never on
// decoding for the float-valued types, whose loaders convert their texels in place
// (convertRow). Bound once when its buffer is made; read-only afterwards, so any number of
// threads decode through it at once.
#pragma once

#include "core/gamma_converter.h"
#include "texture/texels/pixel_types.h"

#include <cstdint>

namespace KUtils {

struct TexelConverter {
    // The transfer applied on decoding; not owned, it outlives the buffer.
    GammaConverter* forward = nullptr;
    // forward's inverse, for bringing averaged colours back to the stored encoding.
    GammaConverter* inverse = nullptr;
    // forward's table of the pixel type's kind, or null.
    const GammaLookupTable* lookupTable = nullptr;
    // 1 when decoding applies the transfer.
    int32_t enabled = 0;

    // Binds without a table (kind 0); answers the table stored (null). A null converter
    // leaves every field null or 0.
    const GammaLookupTable* init(GammaConverter* converter) { return bind(converter, 0); }
    // Binds with the 256-entry table; answers it.
    const GammaLookupTable* initLut8(GammaConverter* converter) { return bind(converter, 1); }
    // Binds with the 65,536-entry table (the RGB64Bmp buffers); answers it.
    const GammaLookupTable* initLut16(GammaConverter* converter) { return bind(converter, 2); }

    // Binds by the pixel type's rule: the table types with their table, the other integer and
    // half types without one, the float-valued types with forward stored and left disabled.
    template <class T>
    void bindFor(GammaConverter* converter);

    // One texel, normalised, with the transfer when enabled; answers out.
    template <class T>
    float* convert(float* out, const T& texel) const;
    // count consecutive texels into count colours (nothing for count <= 0). Without a bound
    // transfer the integer types stay in stored units (codes as floats, a missing alpha the
    // full-scale code, a derived alpha from the codes); the caller scales once afterwards.
    template <class T>
    void convertSpan(const T* texels, float* out, int count) const;
    // Applies forward in place to count stored texels of a float-valued type, in blocks of
    // 32 (nothing for count <= 0 or without forward). Allocates nothing.
    template <class T>
    void convertRow(T* first, int count) const;

private:
    const GammaLookupTable* bind(GammaConverter* converter, int kind);
};

namespace texel_detail {

// The normalised decode of the converter's untabled paths: as getColor, except that the
// types with kDivides divide their codes by the full scale.
template <class T>
inline float* decodeUntabled(float* out, const T& t) {
    using Tr = PixelTraits<T>;
    if constexpr (Tr::kDivides) {
        constexpr float scale = fullScale<typename Tr::CodeType>();
        out[0] = float(t.c[Tr::kR]) / scale;
        out[1] = float(t.c[Tr::kG]) / scale;
        out[2] = float(t.c[Tr::kB]) / scale;
        if constexpr (Tr::kAlpha == TexelAlpha::Stored) {
            out[3] = float(t.c[Tr::kA]) / scale;
        } else if constexpr (Tr::kAlpha == TexelAlpha::One) {
            out[3] = 1.0f;
        } else {
            out[3] = luminance(out[0], out[1], out[2]);
        }
        return out;
    } else {
        return getColor(out, t);
    }
}

// The decode through a table of the type's kind.
template <class T>
inline float* decodeTabled(float* out, const T& t, const float* table) {
    using Tr = PixelTraits<T>;
    out[0] = table[t.c[Tr::kR]];
    out[1] = table[t.c[Tr::kG]];
    out[2] = table[t.c[Tr::kB]];
    if constexpr (Tr::kAlpha == TexelAlpha::Stored) {
        out[3] = float(t.c[Tr::kA]) * fullScaleReciprocal<typename Tr::CodeType>();
    } else if constexpr (Tr::kAlpha == TexelAlpha::One) {
        out[3] = 1.0f;
    } else if constexpr (Tr::kAlpha == TexelAlpha::Luminance) {
        out[3] = luminance(out[0], out[1], out[2]);
    } else {
        out[3] = out[0];
    }
    return out;
}

// The decode in stored units of the span's path without a transfer.
template <class T>
inline float* decodeStoredUnits(float* out, const T& t) {
    using Tr = PixelTraits<T>;
    if constexpr (Tr::kEncoding != TexelEncoding::Integer) {
        return getColor(out, t);
    } else {
        out[0] = float(t.c[Tr::kR]);
        out[1] = float(t.c[Tr::kG]);
        out[2] = float(t.c[Tr::kB]);
        if constexpr (Tr::kAlpha == TexelAlpha::Stored) {
            out[3] = float(t.c[Tr::kA]);
        } else if constexpr (Tr::kAlpha == TexelAlpha::One) {
            out[3] = fullScale<typename Tr::CodeType>();
        } else if constexpr (Tr::kAlpha == TexelAlpha::Luminance) {
            out[3] = luminance(out[0], out[1], out[2]);
        } else {
            out[3] = out[0];
        }
        return out;
    }
}

} // namespace texel_detail

template <class T>
void TexelConverter::bindFor(GammaConverter* converter) {
    using Tr = PixelTraits<T>;
    if constexpr (Tr::kFloatValued) {
        bind(nullptr, 0);
        forward = converter;
    } else {
        bind(converter, Tr::kTableKind);
    }
}

template <class T>
float* TexelConverter::convert(float* out, const T& texel) const {
    using Tr = PixelTraits<T>;
    if (enabled) {
        if constexpr (Tr::kTableKind != 0) {
            if (lookupTable && lookupTable->values) {
                return texel_detail::decodeTabled(out, texel, lookupTable->values);
            }
        }
        texel_detail::decodeUntabled(out, texel);
        forward->apply(out);
        return out;
    }
    return texel_detail::decodeUntabled(out, texel);
}

template <class T>
void TexelConverter::convertSpan(const T* texels, float* out, int count) const {
    using Tr = PixelTraits<T>;
    if (count <= 0) {
        return;
    }
    if (enabled) {
        if constexpr (Tr::kTableKind != 0) {
            if (lookupTable && lookupTable->values) {
                for (int i = 0; i < count; ++i) {
                    texel_detail::decodeTabled(out + 4 * i, texels[i], lookupTable->values);
                }
                return;
            }
        }
        for (int i = 0; i < count; ++i) {
            texel_detail::decodeUntabled(out + 4 * i, texels[i]);
        }
        forward->applyArray(out, count);
        return;
    }
    for (int i = 0; i < count; ++i) {
        texel_detail::decodeStoredUnits(out + 4 * i, texels[i]);
    }
}

template <class T>
void TexelConverter::convertRow(T* first, int count) const {
    static_assert(PixelTraits<T>::kFloatValued, "convertRow serves the float-valued types");
    if (count <= 0 || !forward) {
        return;
    }
    constexpr int kBlock = 32;
    float colours[kBlock * 4];
    for (int done = 0; done < count;) {
        const int n = count - done < kBlock ? count - done : kBlock;
        T* block = first + done;
        for (int i = 0; i < n; ++i) {
            getColor(colours + 4 * i, block[i]);
        }
        forward->applyArray(colours, n);
        for (int i = 0; i < n; ++i) {
            setColor(block[i], colours + 4 * i);
        }
        done += n;
    }
}

} // namespace KUtils

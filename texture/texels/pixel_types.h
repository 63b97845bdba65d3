// The twenty pixel types of the texture buffers: the bytes of one texel, how a texel reads as
// a normalised RGBA colour (getColor) and how a colour is stored (setColor). Each type is a
// plain record of its stored channels in memory order; PixelTraits<T> describes it, and one
// template per operation serves every type.
#pragma once

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

namespace KUtils {

// Stored channels in memory order; multi-byte channels are little-endian.
struct RGB32Bmp {
    uint8_t c[4];
}; // B, G, R, A
struct RGB32BmpSigned {
    int8_t c[4];
}; // B, G, R, A
struct RGB24Bmp {
    uint8_t c[3];
}; // B, G, R
struct RGB24BmpMaya {
    uint8_t c[3];
}; // B, G, R; alpha from luminance
struct RGB24BmpSigned {
    int8_t c[3];
}; // R, G, B
struct RGB24BmpMayaSigned {
    int8_t c[3];
}; // R, G, B; alpha from luminance
struct RGB64Bmp {
    uint16_t c[4];
}; // R, G, B, A
struct RGB64BmpSigned {
    int16_t c[4];
}; // R, G, B, A
struct AColorBmp {
    float c[4];
}; // R, G, B, A
struct HalfBmp {
    uint16_t c[4];
}; // R, G, B, A as binary16 bits
template <int M>
struct RGBE32Bmp {
    uint8_t c[4];
}; // R, G, B mantissas, exponent; M = 1: alpha from luminance
struct MonoFPBmp {
    float c[1];
};
struct MonoFPBmpMaya {
    float c[1];
};
struct MonoHalfBmp {
    uint16_t c[1];
};
struct MonoHalfBmpMaya {
    uint16_t c[1];
};
struct MonoU8Bmp {
    uint8_t c[1];
};
struct MonoU8BmpMaya {
    uint8_t c[1];
};
struct MonoS8Bmp {
    int8_t c[1];
};
struct MonoS8BmpMaya {
    int8_t c[1];
};

// Every pixel type, in the order of the format codes' table.
using AllPixelTypes =
    std::tuple<RGB32Bmp, RGB32BmpSigned, RGB24Bmp, RGB24BmpMaya, RGB24BmpSigned, RGB24BmpMayaSigned,
               RGB64Bmp, RGB64BmpSigned, AColorBmp, HalfBmp, RGBE32Bmp<0>, RGBE32Bmp<1>, MonoFPBmp,
               MonoFPBmpMaya, MonoHalfBmp, MonoHalfBmpMaya, MonoU8Bmp, MonoU8BmpMaya, MonoS8Bmp,
               MonoS8BmpMaya>;

// How a stored channel holds its value.
enum class TexelEncoding { Integer, Float, Half, Rgbe };
// Where the decoded alpha comes from.
enum class TexelAlpha { Stored, One, Luminance, Value };

namespace texel_detail {

template <class Code, TexelEncoding E, int N, int R, int G, int B, int A, TexelAlpha Alpha,
          int TableKind, bool Divides>
struct Layout {
    using CodeType = Code;
    static constexpr TexelEncoding kEncoding = E;
    static constexpr int kChannels = N; // stored channels
    // Memory positions of the colour channels (all 0 for one-channel types) and of a stored
    // alpha (-1 when none is stored).
    static constexpr int kR = R, kG = G, kB = B, kA = A;
    static constexpr TexelAlpha kAlpha = Alpha;
    // The colour-transfer table the converter binds: 0 none, 1 256 entries, 2 65,536 entries.
    static constexpr int kTableKind = TableKind;
    // The converter's untabled decode divides the codes by the full scale instead of
    // multiplying by its reciprocal (a rounding difference the lookups depend on).
    static constexpr bool kDivides = Divides;
    static constexpr bool kSigned = std::is_signed_v<Code> && E == TexelEncoding::Integer;
};

} // namespace texel_detail

template <class T>
struct PixelTraits;

#define KOVA_PIXEL_TRAITS(Type, ClassName, TypeName, FloatValued, ...)                             \
    template <>                                                                                    \
    struct PixelTraits<Type> : texel_detail::Layout<__VA_ARGS__> {                                 \
        static constexpr const char* kClassName = ClassName;                                       \
        static constexpr const char* kTypeName = TypeName;                                         \
        /* the float-valued types carry the colour transfer in their stored texels */              \
        static constexpr bool kFloatValued = FloatValued;                                          \
    }

using TE = TexelEncoding;
using TA = TexelAlpha;
// clang-format off
KOVA_PIXEL_TRAITS(RGB32Bmp, "RGB32Bmp", "RBG32Bmp", false, uint8_t, TE::Integer, 4, 2, 1, 0, 3, TA::Stored, 1, false);
KOVA_PIXEL_TRAITS(RGB32BmpSigned, "RGB32BmpSigned", "RBG32BmpSigned", false, int8_t, TE::Integer, 4, 2, 1, 0, 3, TA::Stored, 0, false);
KOVA_PIXEL_TRAITS(RGB24Bmp, "RGB24Bmp", "RGB24Bmp", false, uint8_t, TE::Integer, 3, 2, 1, 0, -1, TA::One, 1, true);
KOVA_PIXEL_TRAITS(RGB24BmpMaya, "RGB24BmpMaya", "RGB24BmpMaya", false, uint8_t, TE::Integer, 3, 2, 1, 0, -1, TA::Luminance, 1, true);
KOVA_PIXEL_TRAITS(RGB24BmpSigned, "RGB24BmpSigned", "RGB24BmpSigned", false, int8_t, TE::Integer, 3, 0, 1, 2, -1, TA::One, 0, false);
KOVA_PIXEL_TRAITS(RGB24BmpMayaSigned, "RGB24BmpMayaSigned", "RGB24BmpMayaSigned", false, int8_t, TE::Integer, 3, 0, 1, 2, -1, TA::Luminance, 0, false);
KOVA_PIXEL_TRAITS(RGB64Bmp, "RGB64Bmp", "RGB64Bmp", false, uint16_t, TE::Integer, 4, 0, 1, 2, 3, TA::Stored, 2, true);
KOVA_PIXEL_TRAITS(RGB64BmpSigned, "RGB64BmpSigned", "RGB64BmpSigned", false, int16_t, TE::Integer, 4, 0, 1, 2, 3, TA::Stored, 0, false);
KOVA_PIXEL_TRAITS(AColorBmp, "AColorBmp", "AColorBmp", true, float, TE::Float, 4, 0, 1, 2, 3, TA::Stored, 0, false);
KOVA_PIXEL_TRAITS(HalfBmp, "HalfBmp", "HalfBmp", false, uint16_t, TE::Half, 4, 0, 1, 2, 3, TA::Stored, 0, false);
KOVA_PIXEL_TRAITS(RGBE32Bmp<0>, "RGBE32Bmp", "RGBE32Bmp", true, uint8_t, TE::Rgbe, 4, 0, 1, 2, -1, TA::One, 0, false);
KOVA_PIXEL_TRAITS(RGBE32Bmp<1>, "RGBE32BmpMaya", "RGBE32BmpMaya", true, uint8_t, TE::Rgbe, 4, 0, 1, 2, -1, TA::Luminance, 0, false);
KOVA_PIXEL_TRAITS(MonoFPBmp, "MonoFPBmp", "MonoFPBmp", true, float, TE::Float, 1, 0, 0, 0, -1, TA::One, 0, false);
KOVA_PIXEL_TRAITS(MonoFPBmpMaya, "MonoFPBmpMaya", "MonoFPBmpMaya", true, float, TE::Float, 1, 0, 0, 0, -1, TA::Value, 0, false);
KOVA_PIXEL_TRAITS(MonoHalfBmp, "MonoHalfBmp", "MonoHalfBmp", false, uint16_t, TE::Half, 1, 0, 0, 0, -1, TA::One, 0, false);
KOVA_PIXEL_TRAITS(MonoHalfBmpMaya, "MonoHalfBmpMaya", "MonoHalfBmpMaya", false, uint16_t, TE::Half, 1, 0, 0, 0, -1, TA::Value, 0, false);
KOVA_PIXEL_TRAITS(MonoU8Bmp, "MonoU8Bmp", "MonoU8Bmp", false, uint8_t, TE::Integer, 1, 0, 0, 0, -1, TA::One, 1, false);
KOVA_PIXEL_TRAITS(MonoU8BmpMaya, "MonoU8BmpMaya", "MonoU8BmpMaya", false, uint8_t, TE::Integer, 1, 0, 0, 0, -1, TA::Value, 1, false);
KOVA_PIXEL_TRAITS(MonoS8Bmp, "MonoS8Bmp", "MonoS8Bmp", false, int8_t, TE::Integer, 1, 0, 0, 0, -1, TA::One, 0, false);
KOVA_PIXEL_TRAITS(MonoS8BmpMaya, "MonoS8BmpMaya", "MonoS8BmpMaya", false, int8_t, TE::Integer, 1, 0, 0, 0, -1, TA::Value, 0, false);
// clang-format on
#undef KOVA_PIXEL_TRAITS

// Codec constants, each the float nearest to the value named.
namespace texel_constants {
constexpr float kR255 = 1.0f / 255.0f;
constexpr float kR127 = 1.0f / 127.0f;
constexpr float kR65535 = 1.0f / 65535.0f;
constexpr float kR32767 = 1.0f / 32767.0f;
constexpr float kLumR = 0.3f, kLumG = 0.59f, kLumB = 0.11f;
constexpr float kThird = 0.33333334f;
constexpr float kUnsignedMeanScale = 85.333336f;
constexpr float kSignedMeanScale = 42.666668f;
constexpr float kPackedAlphaScale = 1.0039216f;
constexpr float kRgbeMinimum = 1e-32f;
// 255 * 2^119, the largest value an RGBE texel holds, and the channel value from which on a
// colour is stored as that.
constexpr float kRgbeLargest = 255.0f * 0x1p119f;
constexpr float kRgbeOverflow = 0x1p127f;
} // namespace texel_constants

inline float luminance(float r, float g, float b) {
    using namespace texel_constants;
    return (kLumR * r + kLumG * g) + kLumB * b;
}

// IEEE half conversions through Imath: the decode is exact, the encode rounds to nearest with
// ties to even and keeps the sign of a zero.
inline float halfToFloat(uint16_t bits) {
    half h;
    h.setBits(bits);
    return float(h);
}
inline uint16_t floatToHalf(float value) {
    return half(value).bits();
}

// The code that decodes to 1.0 for an integer channel type.
template <class Code>
constexpr float fullScale() {
    if constexpr (std::is_same_v<Code, uint8_t>) {
        return 255.0f;
    } else if constexpr (std::is_same_v<Code, int8_t>) {
        return 127.0f;
    } else if constexpr (std::is_same_v<Code, uint16_t>) {
        return 65535.0f;
    } else {
        return 32767.0f;
    }
}

template <class Code>
constexpr float fullScaleReciprocal() {
    using namespace texel_constants;
    if constexpr (std::is_same_v<Code, uint8_t>) {
        return kR255;
    } else if constexpr (std::is_same_v<Code, int8_t>) {
        return kR127;
    } else if constexpr (std::is_same_v<Code, uint16_t>) {
        return kR65535;
    } else {
        return kR32767;
    }
}

// The encode scale of an integer channel: one above the full scale (256, 128, 65536, 32768).
template <class Code>
constexpr float encodeScale() {
    return fullScale<Code>() + 1.0f;
}

// floor(y) clamped to [lo, hi]; a NaN gives lo. The comparisons come first, so the
// conversion only ever sees a value inside the code range.
template <class Code>
inline Code quantise(float y) {
    constexpr float hi = fullScale<Code>();
    constexpr float lo = std::is_signed_v<Code> ? -hi : 0.0f;
    if (!(y >= lo)) {
        return Code(lo);
    }
    if (y >= hi) {
        return Code(hi);
    }
    return Code(int32_t(std::floor(y)));
}

namespace texel_detail {

template <class T>
inline float storedValue(const T& t, int k) {
    using Tr = PixelTraits<T>;
    if constexpr (Tr::kEncoding == TexelEncoding::Half) {
        return halfToFloat(t.c[k]);
    } else {
        return float(t.c[k]);
    }
}

inline float rgbeFactor(uint8_t e) {
    return float(std::ldexp(1.0, int(e) - 136));
}

// Splits the colour into the shared-exponent bytes (r, g, b mantissas, exponent).
inline void encodeRgbe(uint8_t out[4], float r, float g, float b) {
    using namespace texel_constants;
    // NaN reads as 0 and anything from 2^127 on as the largest RGBE value, so frexp and the
    // truncations see finite values and the exponent byte cannot wrap to 0 (black).
    float ch[3] = {r, g, b};
    for (float& c : ch) {
        if (std::isnan(c)) {
            c = 0.0f;
        } else if (c >= kRgbeOverflow) {
            c = kRgbeLargest;
        }
    }
    const float v = std::max(std::max(ch[0], ch[1]), ch[2]);
    if (v < kRgbeMinimum) {
        std::memset(out, 0, 4);
        return;
    }
    int e = 0;
    const double m = std::frexp(double(v), &e);
    const float s = float(m) * 256.0f / v;
    for (int k = 0; k < 3; ++k) {
        // A negative channel has no RGBE form: it stores 0. The product is below 256.
        const float q = ch[k] * s;
        out[k] = q > 0.0f ? uint8_t(int32_t(q) & 255) : 0;
    }
    out[3] = uint8_t((e + 128) & 255);
}

} // namespace texel_detail

// The normalised colour of one texel, without colour transfer; answers out.
template <class T>
inline float* getColor(float* out, const T& t) {
    using Tr = PixelTraits<T>;
    if constexpr (Tr::kEncoding == TexelEncoding::Rgbe) {
        const uint8_t e = t.c[3];
        if (e == 0) {
            out[0] = out[1] = out[2] = 0.0f;
        } else {
            const float f = texel_detail::rgbeFactor(e);
            out[0] = float(t.c[0]) * f;
            out[1] = float(t.c[1]) * f;
            out[2] = float(t.c[2]) * f;
        }
    } else {
        float scale = 1.0f;
        if constexpr (Tr::kEncoding == TexelEncoding::Integer) {
            scale = fullScaleReciprocal<typename Tr::CodeType>();
        }
        out[0] = texel_detail::storedValue(t, Tr::kR) * scale;
        out[1] = texel_detail::storedValue(t, Tr::kG) * scale;
        out[2] = texel_detail::storedValue(t, Tr::kB) * scale;
        if constexpr (Tr::kAlpha == TexelAlpha::Stored) {
            out[3] = texel_detail::storedValue(t, Tr::kA) * scale;
        }
    }
    if constexpr (Tr::kAlpha == TexelAlpha::One) {
        out[3] = 1.0f;
    } else if constexpr (Tr::kAlpha == TexelAlpha::Luminance) {
        out[3] = luminance(out[0], out[1], out[2]);
    } else if constexpr (Tr::kAlpha == TexelAlpha::Value) {
        out[3] = out[0];
    }
    return out;
}

// Stores a colour in the type's encoding; saturates, never fails.
template <class T>
inline void setColor(T& t, const float* col) {
    using Tr = PixelTraits<T>;
    using Code = typename Tr::CodeType;
    using namespace texel_constants;
    if constexpr (Tr::kEncoding == TexelEncoding::Rgbe) {
        texel_detail::encodeRgbe(t.c, col[0], col[1], col[2]);
    } else if constexpr (Tr::kChannels == 1) {
        const float s = (col[1] + col[0]) + col[2];
        if constexpr (Tr::kEncoding == TexelEncoding::Float) {
            t.c[0] = s * kThird;
        } else if constexpr (Tr::kEncoding == TexelEncoding::Half) {
            t.c[0] = floatToHalf(s * kThird);
        } else if constexpr (Tr::kSigned) {
            t.c[0] = quantise<Code>(s * kSignedMeanScale);
        } else {
            t.c[0] = quantise<Code>(s * kUnsignedMeanScale);
        }
    } else {
        const int pos[4] = {Tr::kR, Tr::kG, Tr::kB, Tr::kA};
        for (int k = 0; k < (Tr::kA >= 0 ? 4 : 3); ++k) {
            if constexpr (Tr::kEncoding == TexelEncoding::Float) {
                t.c[pos[k]] = col[k];
            } else if constexpr (Tr::kEncoding == TexelEncoding::Half) {
                t.c[pos[k]] = floatToHalf(col[k]);
            } else {
                t.c[pos[k]] = quantise<Code>(col[k] * encodeScale<Code>());
            }
        }
    }
}

// The colour a packed 0xAARRGGBB word stands for: each byte / 255.
inline void unpackColor(float* col, uint32_t p) {
    using texel_constants::kR255;
    col[0] = float((p >> 16) & 255) * kR255;
    col[1] = float((p >> 8) & 255) * kR255;
    col[2] = float(p & 255) * kR255;
    col[3] = float(p >> 24) * kR255;
}

// Stores a packed word; col receives its unpacked colour. RGB32Bmp quantises the alpha byte
// directly, so its four stored bytes are exactly those of the word.
template <class T>
inline void setColorPacked(T& t, uint32_t p, float* col) {
    unpackColor(col, p);
    setColor(t, col);
    if constexpr (std::is_same_v<T, RGB32Bmp>) {
        t.c[3] = quantise<uint8_t>(float(p >> 24) * texel_constants::kPackedAlphaScale);
    }
}

// Decodes a 4-byte RGBE texel held as B, G, R, E (an RGBE image in memory).
inline float* decodeBGRE(float* out, const uint8_t* p) {
    if (p[3] == 0) {
        out[0] = out[1] = out[2] = 0.0f;
    } else {
        const float f = texel_detail::rgbeFactor(p[3]);
        out[0] = float(p[2]) * f;
        out[1] = float(p[1]) * f;
        out[2] = float(p[0]) * f;
    }
    out[3] = 1.0f;
    return out;
}

} // namespace KUtils

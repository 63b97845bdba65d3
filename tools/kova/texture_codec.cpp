// kova texture codec TYPE R G B A | --packed 0xAARRGGBB [--gamma srgb|G]: writes one texel
// into a 1 x 1 level image and shows what is stored and how it reads back.
#include "tools/kova/texture_codec.h"

#include "core/gamma_converter.h"
#include "texture/texels/level_image.h"
#include "texture/texels/texel_converter.h"
#include "tools/kova/command.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace kovatool {

namespace {

// Nine significant digits are enough for a float to read back as the same value, so two printed
// colours differ whenever the floats do.
void printColour(const char* label, const float* c) {
    std::printf("%s: %.9g %.9g %.9g %.9g\n", label, c[0], c[1], c[2], c[3]);
}

// Runs the whole round trip for one pixel type T: store the colour in a 1 x 1 image, dump the raw
// bytes, then read the texel back in three ways. Answers 0, or 1 when the image cannot be
// allocated; dispatch relies on the answer not being negative.
template <class T>
int runFor(const TextureCodecOptions& o, KUtils::GammaConverter* gamma) {
    using namespace KUtils;
    Array2D<T> image;
    image.setSize(1, 1);
    if (!image.allocMem()) {
        std::fprintf(stderr, "kova texture: cannot allocate a 1 x 1 image\n");
        return 1;
    }
    // The two setters take different inputs: setPixel gets the packed 32-bit word as it was typed,
    // setPixelFloat the four floats. Only one of them runs, so the bytes below show that one path.
    if (o.packed) {
        image.setPixel(0, 0, o.packedValue);
    } else {
        image.setPixelFloat(0, 0, o.colour);
    }
    const T& texel = *image.texelPtr(0, 0);
    unsigned char bytes[sizeof(T)];
    // The texel is copied out as raw bytes, so they print in memory order: on a little-endian
    // machine the low byte of a wide channel comes first.
    std::memcpy(bytes, &texel, sizeof(T));
    std::printf("%s:", o.type.c_str());
    for (size_t i = 0; i < sizeof(T); ++i) {
        std::printf(" %02x", bytes[i]);
    }
    std::printf("\n");
    float lo[4], hi[4];
    image.getMinMax(lo, hi);
    std::printf("range: %.9g %.9g %.9g %.9g .. %.9g %.9g %.9g %.9g\n", lo[0], lo[1], lo[2], lo[3],
                hi[0], hi[1], hi[2], hi[3]);
    TexelConverter converter;
    // The converter must be bound to T before convert or convertSpan is called. gamma is null when
    // no --gamma was given.
    converter.bindFor<T>(gamma);
    float c[4];
    // getColor reads the texel without being given the gamma converter, while the two lines after
    // it go through the bound converter. With --gamma set, the first line may therefore differ
    // from the others.
    printColour("getColor", getColor(c, texel));
    printColour("convert", converter.convert(c, texel));
    // The span form is called with a count of 1, to show the batch path beside the single-texel
    // one. It reuses c, whose earlier contents are already printed.
    converter.convertSpan(&texel, c, 1);
    printColour("convertSpan", c);
    return 0;
}

template <size_t... I>
int dispatch(const TextureCodecOptions& o, KUtils::GammaConverter* gamma,
             std::index_sequence<I...>) {
    using Types = KUtils::AllPixelTypes;
    // The fold over the comma operator tries the types from left to right. Once a match has set
    // result to 0 or 1, the result < 0 test stops further comparisons, so at most one runFor is
    // called; -1 survives only when no class name equals o.type.
    int result = -1;
    ((result < 0 && o.type == KUtils::PixelTraits<std::tuple_element_t<I, Types>>::kClassName
          ? (result = runFor<std::tuple_element_t<I, Types>>(o, gamma))
          : 0),
     ...);
    return result;
}

// Accepts the text only when strtof uses all of it, and leaves *out alone on failure. "0.5"
// passes; "0.5x" fails because end stops at the x.
bool parseFloat(const char* text, float* out) {
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const float v = std::strtof(text, &end);
    // Empty text needs its own test: end then points at the terminator, just as after a full
    // parse.
    if (!*text || *end || errno == ERANGE) {
        return false;
    }
    *out = v;
    return true;
}

} // namespace

// Builds the optional transfer, then hands over to the instantiation for the named type. gamma
// stays owned here and outlives the dispatch call, which gets only a raw pointer.
int textureCodec(const TextureCodecOptions& o) {
    std::unique_ptr<KUtils::GammaConverter> gamma;
    if (o.gamma == "srgb") {
        gamma = std::make_unique<KUtils::GammaConverter>(KUtils::GammaConverter::kSRGB, 1.0f, 1);
    } else if (!o.gamma.empty()) {
        float exponent = 0;
        if (!parseFloat(o.gamma.c_str(), &exponent)) {
            return usageError("texture", "codec expects --gamma srgb or a number");
        }
        gamma =
            std::make_unique<KUtils::GammaConverter>(KUtils::GammaConverter::kPower, exponent, 0);
    }
    const int result = dispatch(
        o, gamma.get(), std::make_index_sequence<std::tuple_size_v<KUtils::AllPixelTypes>>());
    // A negative result can only mean that no type name matched, as runFor answers 0 or 1.
    if (result < 0) {
        const std::string message = "unknown pixel type '" + o.type + "'";
        return usageError("texture", message.c_str());
    }
    return result;
}

// Options may stand before or after the positional arguments.
int runTextureCodec(int argc, char** argv) {
    TextureCodecOptions o;
    std::vector<const char*> positional;
    bool havePacked = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--gamma") || !std::strcmp(a, "--packed")) {
            if (i + 1 >= argc) {
                return usageError("texture", (std::string(a) + " expects a value").c_str());
            }
            const char* v = argv[++i];
            // Only --gamma and --packed get here, so the first letter after the dashes tells them
            // apart.
            if (a[2] == 'g') {
                o.gamma = v;
            } else {
                char* end = nullptr;
                errno = 0;
                // Base 0 lets the prefix choose: 0x is hexadecimal, a leading 0 octal, anything
                // else decimal, so "010" is 8.
                const unsigned long p = std::strtoul(v, &end, 0);
                // unsigned long may be 64 bits wide, hence the explicit upper limit. strtoul
                // negates a number with a minus sign instead of failing, hence the look at the
                // first character.
                if (!*v || *end || errno == ERANGE || p > 0xFFFFFFFFul || *v == '-') {
                    return usageError("texture", "codec expects --packed 0xAARRGGBB");
                }
                o.packed = havePacked = true;
                o.packedValue = uint32_t(p);
            }
        } else if (a[0] == '-' && a[1] == '-') {
            return usageError("texture", (std::string("unknown option '") + a + "'").c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty()) {
        return usageError("texture", "codec expects TYPE");
    }
    o.type = positional[0];
    // The count depends on --packed, which may come after TYPE, so it is checked only once all
    // arguments have been read: 1 with it, 5 without.
    if (havePacked) {
        if (positional.size() != 1) {
            return usageError("texture", "codec expects TYPE --packed 0xAARRGGBB");
        }
    } else {
        if (positional.size() != 5) {
            return usageError("texture", "codec expects TYPE R G B A");
        }
        for (int k = 0; k < 4; ++k) {
            if (!parseFloat(positional[size_t(k) + 1], &o.colour[k])) {
                return usageError(
                    "texture",
                    (std::string("not a number: '") + positional[size_t(k) + 1] + "'").c_str());
            }
        }
    }
    return textureCodec(o);
}

} // namespace kovatool

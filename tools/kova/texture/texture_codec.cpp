// kova texture codec TYPE R G B A | --packed 0xAARRGGBB [--gamma srgb|G]: writes one texel
// into a 1 x 1 level image and shows what is stored and how it reads back.
#include "tools/kova/texture/texture_codec.h"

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

// Nine significant digits are enough to tell any two different float values apart, so two decodes
// that print alike are equal.
void printColour(const char* label, const float* c) {
    std::printf("%s: %.9g %.9g %.9g %.9g\n", label, c[0], c[1], c[2], c[3]);
}

// Runs the whole round trip for one pixel type: store a texel, dump its bytes, then decode it
// three ways. The result is 0 or 1 and must never be negative, because dispatch reads a negative
// value as "no type matched".
template <class T>
int runFor(const TextureCodecOptions& o, KUtils::GammaConverter* gamma) {
    using namespace KUtils;
    Array2D<T> image;
    image.setSize(1, 1);
    if (!image.allocMem()) {
        std::fprintf(stderr, "kova texture: cannot allocate a 1 x 1 image\n");
        return 1;
    }
    // The two inputs take different encoders: a packed word goes through setPixel, four floats
    // through setPixelFloat. The decodes below are the same for both.
    if (o.packed) {
        image.setPixel(0, 0, o.packedValue);
    } else {
        image.setPixelFloat(0, 0, o.colour);
    }
    const T& texel = *image.texelPtr(0, 0);
    // Copying the object into bytes shows it exactly as it lies in memory, so a field wider than
    // one byte prints in the machine's byte order and not as a hexadecimal number would be
    // written.
    unsigned char bytes[sizeof(T)];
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
    // The converter is bound to the pixel type and the transfer before its first use; gamma is
    // null when no --gamma was given. getColor is not handed the converter, so a difference
    // between its line and the next two shows what the binding does.
    converter.bindFor<T>(gamma);
    float c[4];
    printColour("getColor", getColor(c, texel));
    printColour("convert", converter.convert(c, texel));
    // A span of one texel, to compare the span path with the single-texel path. Here the colour is
    // read from c itself, not from a returned pointer.
    converter.convertSpan(&texel, c, 1);
    printColour("convertSpan", c);
    return 0;
}

// Turns a class name known at run time into a template argument. The fold over the comma operator
// visits the types from left to right and compares names while result is still negative, so the
// first match runs and the rest are skipped. An unknown name leaves -1. A type added to
// AllPixelTypes is picked up here without further change.
template <size_t... I>
int dispatch(const TextureCodecOptions& o, KUtils::GammaConverter* gamma,
             std::index_sequence<I...>) {
    using Types = KUtils::AllPixelTypes;
    int result = -1;
    ((result < 0 && o.type == KUtils::PixelTraits<std::tuple_element_t<I, Types>>::kClassName
          ? (result = runFor<std::tuple_element_t<I, Types>>(o, gamma))
          : 0),
     ...);
    return result;
}

bool parseFloat(const char* text, float* out) {
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const float v = std::strtof(text, &end);
    // The whole text has to be a number: "1.5x" stops at the x and fails. Empty text needs its own
    // test, because there end already points at the terminator. On failure *out is left untouched.
    if (!*text || *end || errno == ERANGE) {
        return false;
    }
    *out = v;
    return true;
}

} // namespace

int textureCodec(const TextureCodecOptions& o) {
    // Stays empty without --gamma, so a null pointer is what reaches the converter. It is declared
    // here to outlive the dispatch call that uses it.
    std::unique_ptr<KUtils::GammaConverter> gamma;
    if (o.gamma == "srgb") {
        gamma = std::make_unique<KUtils::GammaConverter>(KUtils::GammaConverter::kSRGB, 1.0f, 1);
    } else if (!o.gamma.empty()) {
        float exponent = 0;
        if (!parseFloat(o.gamma.c_str(), &exponent)) {
            usageError("codec expects --gamma srgb or a number");
        }
        gamma =
            std::make_unique<KUtils::GammaConverter>(KUtils::GammaConverter::kPower, exponent, 0);
    }
    const int result = dispatch(
        o, gamma.get(), std::make_index_sequence<std::tuple_size_v<KUtils::AllPixelTypes>>());
    if (result < 0) {
        usageError("unknown pixel type '" + o.type + "'");
    }
    return result;
}

namespace {

// The numbers stay text until run parses them, which lets an error message quote the offending
// word. An empty packed means that the option was not given.
struct Args {
    std::string type;
    std::vector<std::string> colour;
    std::string packed;
    std::string gamma;
};

int run(const Args& a) {
    TextureCodecOptions o;
    o.type = a.type;
    o.gamma = a.gamma;
    if (!a.packed.empty()) {
        if (!a.colour.empty()) {
            usageError("codec expects TYPE --packed 0xAARRGGBB");
        }
        char* end = nullptr;
        errno = 0;
        // Base 0 lets the prefix decide, so 0xFF is hexadecimal and 255 decimal. strtoul accepts a
        // minus sign and wraps the value, hence the test on the first character; the upper limit
        // matters where unsigned long has 64 bits, and rejects 0x1FFFFFFFF.
        const unsigned long p = std::strtoul(a.packed.c_str(), &end, 0);
        if (*end || errno == ERANGE || p > 0xFFFFFFFFul || a.packed[0] == '-') {
            usageError("codec expects --packed 0xAARRGGBB");
        }
        o.packed = true;
        o.packedValue = uint32_t(p);
    } else {
        // The loop below indexes four words, so their number has to be settled first.
        if (a.colour.size() != 4) {
            usageError("codec expects TYPE R G B A");
        }
        for (int k = 0; k < 4; ++k) {
            if (!parseFloat(a.colour[size_t(k)].c_str(), &o.colour[k])) {
                usageError("not a number: '" + a.colour[size_t(k)] + "'");
            }
        }
    }
    return textureCodec(o);
}

const Command<Args> kCommand{
    "texture codec", "one colour through a pixel type's codecs",
    "Writes a colour (or a packed word) into a 1 x 1 level image of the pixel type TYPE (a\n"
    "class name such as RGB32Bmp, RGBE32BmpMaya) and prints the stored bytes, the image's\n"
    "colour range and the texel read back by getColor and through the texel converter\n"
    "(convert, convertSpan).\n",
    [](CLI::App& app, Args& a) {
        app.add_option("TYPE", a.type, "the pixel type's class name")->required();
        // Zero words must be allowed for --packed to stand alone. One to three words also pass
        // here and are turned down by the count in run.
        app.add_option("R G B A", a.colour, "the colour")->expected(0, 4);
        app.add_option("--packed", a.packed, "a packed 0xAARRGGBB word instead of a colour")
            ->type_name("0xAARRGGBB");
        app.add_option("--gamma", a.gamma,
                       "bind an sRGB-to-linear (srgb) or power-G transfer to the converter")
            ->type_name("srgb|G");
    },
    run};

} // namespace

} // namespace kovatool

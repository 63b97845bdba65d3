// kova texture mips --pattern checker|gradient|noise WxH OUT_PREFIX [--exr] [--type T]
// [--gamma srgb|G]: fills a buffer the way the car-paint flake map does (factory, setSize,
// texels written in bands of rows on the pool, buildMipmaps), builds every level and writes
// each as a picture of what the lookups see (texels through the texel converter).
#include "tools/kova/texture_mips.h"

#include "tools/kova/command.h"
#include "tools/kova/texture_pattern.h"
#include "tools/kova/texture_picture.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace kovatool {

using KUtils::MipMapBmpFloatBuf;

// Builds the pattern buffer, forces all its levels, then copies each level texel by texel into a
// float picture and writes it. The first picture that cannot be written ends the run with 1; those
// written before it stay on disk.
int textureMips(const TextureMipsOptions& o) {
    PatternBuffer made;
    // The braces fill PatternSpec by position, so this list must follow the order of its fields;
    // type and gamma are both strings, and swapping them would still compile.
    if (const int rc = makePatternBuffer({o.pattern, o.width, o.height, o.type, o.gamma}, made)) {
        return rc;
    }
    MipMapBmpFloatBuf* buffer = made.buffer.get();
    const int levels = buffer->getNumLevels();
    if (levels < 1) {
        std::fprintf(stderr, "kova texture: no levels\n");
        return 1;
    }
    // Building the last level builds every level above it.
    buffer->getLevelTexel(0, 0, levels - 1);
    // Both arrays are indexed by level, with 0 the full size.
    const int32_t* widths = buffer->getLevelWidths();
    const int32_t* heights = buffer->getLevelHeights();
    for (int l = 0; l < levels; ++l) {
        RgbaPicture picture;
        picture.width = widths[l];
        picture.height = heights[l];
        // The casts come before the multiplication because the product can pass the range of int:
        // 32768 x 32768 x 4 is 4294967296.
        picture.rgba.resize(size_t(picture.width) * size_t(picture.height) * 4);
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                const KUtils::TexColor c = buffer->getLevelTexel(x, y, l);
                // Copies the four channels as floats with no rounding or clamping, so the EXR
                // writer gets the values the lookup returned. Narrowing to 8 bits is left to the
                // PNG writer.
                std::memcpy(picture.texel(x, y), c.rgba, sizeof c.rgba);
            }
        }
        const std::string file = o.outPrefix + "-" + std::to_string(l) + (o.exr ? ".exr" : ".png");
        std::string error;
        if (!(o.exr ? writePictureExr(file, picture, error)
                    : writePicturePng(file, picture, error))) {
            std::fprintf(stderr, "kova texture: %s\n", error.c_str());
            return 1;
        }
        // The label is worked out here from the sizes, not asked of the buffer. 8 x 8 above 4 x 4
        // is "exact"; 5 x 5 above 2 x 2 is "area", since 5 is not 2 * 2. Both sides must halve
        // evenly, so 8 x 1 above 4 x 1 is "area" too. Level 0 has no level above it, and testing l
        // == 0 first keeps l - 1 from becoming -1.
        const char* kernel = l == 0 ? "base"
                             : widths[l - 1] == 2 * widths[l] && heights[l - 1] == 2 * heights[l]
                                 ? "exact"
                                 : "area";
        std::printf("level %d: %d x %d %s -> %s\n", l, widths[l], heights[l], kernel, file.c_str());
    }
    return 0;
}

namespace {

// Holds the size as the typed text; run turns it into the width and height of options.
struct Args {
    TextureMipsOptions options;
    std::string size;
};

// Parses the size into a copy of the options, as a is const, and passes the copy on.
int run(const Args& a) {
    TextureMipsOptions o = a.options;
    if (!parseSize(a.size.c_str(), &o.width, &o.height)) {
        usageError("not a size WxH (1 to 32768 each): '" + a.size + "'");
    }
    return textureMips(o);
}

const Command<Args> kCommand{
    "texture mips", "a pattern's mip levels as pictures",
    "Fills an in-memory buffer with the pattern, builds its levels and writes level L as\n"
    "OUT_PREFIX-L.png (8-bit RGBA) or, with --exr, OUT_PREFIX-L.exr (float RGBA), texels as\n"
    "the lookups see them; one line per level: size, kernel (base, exact or area) and file.\n",
    [](CLI::App& app, Args& a) {
        app.add_option("--pattern", a.options.pattern, "checker, gradient or noise")
            ->required()
            ->type_name("P");
        app.add_option("WxH", a.size, "the size of level 0")->required();
        app.add_option("OUT_PREFIX", a.options.outPrefix, "where the pictures go")->required();
        app.add_flag("--exr", a.options.exr, "write OpenEXR pictures");
        app.add_option("--type", a.options.type, "the buffer's pixel type (default RGB32Bmp)")
            ->type_name("T");
        app.add_option("--gamma", a.options.gamma, "an sRGB-to-linear or power-G transfer")
            ->type_name("srgb|G");
    },
    run};

} // namespace

} // namespace kovatool

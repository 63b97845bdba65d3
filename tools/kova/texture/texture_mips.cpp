// kova texture mips --pattern checker|gradient|noise WxH -o OUT_PREFIX [--exr] [--type T]
// [--gamma srgb|G]: fills a buffer the way the car-paint flake map does (factory, setSize,
// texels written in bands of rows on the pool, buildMipmaps), builds every level and writes
// each as a picture of what the lookups see (texels through the texel converter).
#include "tools/kova/texture/texture_mips.h"

#include "tools/kova/command.h"
#include "tools/kova/common/texture_picture.h"
#include "tools/kova/texture/texture_source.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace kovatool {

using KUtils::MipMapBmpFloatBuf;

int textureMips(const TextureMipsOptions& o) {
    const std::string& prefix = o.outPrefix.path();
    SourceBuffer made;
    if (const int rc = makeSourceBuffer(o.source, made)) {
        return rc;
    }
    MipMapBmpFloatBuf* buffer = made.buffer.get();
    const int levels = buffer->getNumLevels();
    if (levels < 1) {
        std::fprintf(stderr, "kova texture: no levels\n");
        return 1;
    }
    // Building the last level builds every level above it; a tiled file has its own.
    const bool tiled = buffer->isTiled() != 0;
    if (!tiled) {
        buffer->getLevelTexel(0, 0, levels - 1);
    }
    const int32_t* widths = buffer->getLevelWidths();
    const int32_t* heights = buffer->getLevelHeights();
    for (int l = 0; l < levels; ++l) {
        RgbaPicture picture;
        picture.width = widths[l];
        picture.height = heights[l];
        picture.rgba.resize(size_t(picture.width) * size_t(picture.height) * 4);
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                const KUtils::TexColor c = buffer->getLevelTexel(x, y, l);
                std::memcpy(picture.texel(x, y), c.rgba, sizeof c.rgba);
            }
        }
        const std::string file = prefix + "-" + std::to_string(l) + (o.exr ? ".exr" : ".png");
        std::string error;
        if (!(o.exr ? writePictureExr(file, picture, error)
                    : writePicturePng(file, picture, error))) {
            std::fprintf(stderr, "kova texture: %s\n", error.c_str());
            return 1;
        }
        made.collect();
        const char* kernel = tiled    ? "file"
                             : l == 0 ? "base"
                             : widths[l - 1] == 2 * widths[l] && heights[l - 1] == 2 * heights[l]
                                 ? "exact"
                                 : "area";
        std::printf("level %d: %d x %d %s -> %s\n", l, widths[l], heights[l], kernel, file.c_str());
    }
    std::fflush(stdout);
    made.printCache();
    return 0;
}

namespace {

const Command<TextureMipsOptions> kCommand{
    "texture mips", "a texture's mip levels as pictures",
    "Builds every level of the texture (an image file, or --pattern P WxH) and writes level L\n"
    "as OUT_PREFIX-L.png (8-bit RGBA) or, with --exr, OUT_PREFIX-L.exr (float RGBA), texels\n"
    "as the lookups see them; one line per level: size, kernel (base, exact or area), file.\n",
    [](CLI::App& app, TextureMipsOptions& o) {
        addSourceOptions(app, o.source);
        addOutputFile(app, o.outPrefix, "OUT_PREFIX", "where the pictures go", "OUT_PREFIX");
        app.add_flag("--exr", o.exr, "write OpenEXR pictures");
    },
    textureMips};

} // namespace

} // namespace kovatool

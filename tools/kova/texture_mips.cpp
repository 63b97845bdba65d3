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

int textureMips(const TextureMipsOptions& o) {
    PatternBuffer made;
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
        const std::string file = o.outPrefix + "-" + std::to_string(l) + (o.exr ? ".exr" : ".png");
        std::string error;
        if (!(o.exr ? writePictureExr(file, picture, error)
                    : writePicturePng(file, picture, error))) {
            std::fprintf(stderr, "kova texture: %s\n", error.c_str());
            return 1;
        }
        const char* kernel = l == 0 ? "base"
                             : widths[l - 1] == 2 * widths[l] && heights[l - 1] == 2 * heights[l]
                                 ? "exact"
                                 : "area";
        std::printf("level %d: %d x %d %s -> %s\n", l, widths[l], heights[l], kernel, file.c_str());
    }
    return 0;
}

int runTextureMips(int argc, char** argv) {
    TextureMipsOptions o;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--exr")) {
            o.exr = true;
        } else if (!std::strcmp(a, "--pattern") || !std::strcmp(a, "--type") ||
                   !std::strcmp(a, "--gamma")) {
            if (i + 1 >= argc) {
                return usageError("texture", (std::string(a) + " expects a value").c_str());
            }
            std::string& target = a[2] == 'p' ? o.pattern : a[2] == 't' ? o.type : o.gamma;
            target = argv[++i];
        } else if (a[0] == '-' && a[1] == '-') {
            return usageError("texture", (std::string("unknown option '") + a + "'").c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (o.pattern.empty() || positional.size() != 2) {
        return usageError("texture", "mips expects --pattern P WxH OUT_PREFIX");
    }
    if (!parseSize(positional[0], &o.width, &o.height)) {
        return usageError(
            "texture",
            (std::string("not a size WxH (1 to 32768 each): '") + positional[0] + "'").c_str());
    }
    o.outPrefix = positional[1];
    return textureMips(o);
}

} // namespace kovatool
